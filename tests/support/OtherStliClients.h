// Two STLI clients that are not ours, as test peers written from how they behave on the wire
// (nothing of their code): the reading habits that a server must suit for them to work.
//
// ObjcStyleClient: the hello "STLI;Version=2", every line ended by CR LF. For each command it reads
// lines until one begins with "error_ind "; every other line read meanwhile is an event, and after
// a Delivered, ConnectionCleared, Initiated or Originated event it takes the very next line, whatever
// it is, as that event's device information.
//
// PhpStyleClient: the hello "STLI;Version=2", every line ended by LF alone. It reads exactly one
// line per reply (at most 4095 bytes), without its trailing blanks, CR and LF.
//
// Each peer belongs to the one test thread that uses it; no lock.
#pragma once

#include "TcpClient.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace telvina::test {

class ObjcStyleClient {
public:
    struct st_Event {
        std::string line;
        std::optional<std::string> deviceInformation; // for the four events that take one
    };
    // What one command got: the events read before its reply, and the reply (nothing when no
    // "error_ind " line came within the wait, as when the reply was taken for device information).
    struct st_Exchange {
        std::vector<st_Event> events;
        std::optional<std::string> reply;
    };

    bool connect(int port) { return client.connect(port); }
    // Sends the command with CR LF and reads as the client does. Lines come without their CR LF.
    st_Exchange command(const std::string& line, std::chrono::milliseconds wait = std::chrono::seconds(15));
    // Every line read so far, in order, without CR LF.
    const std::vector<std::string>& linesRead() const { return lines; }
    bool waitClosed(std::chrono::milliseconds wait) { return client.waitClosed(wait); }

    // True for the events after which the client reads a device information line.
    static bool takesDeviceInformation(const std::string& line);

private:
    std::optional<std::string> nextLine(std::chrono::steady_clock::time_point deadline);

    TcpClient client;
    std::vector<std::string> lines;
};

class PhpStyleClient {
public:
    static constexpr std::size_t maxLine = 4095;

    bool connect(int port) { return client.connect(port); }
    // Sends the command with LF and reads one line as the reply.
    std::optional<std::string> request(const std::string& line,
                                       std::chrono::milliseconds wait = std::chrono::seconds(15));
    // One more line: at most maxLine bytes (the rest of a longer line is the next read), without
    // trailing blanks, CR and LF; nothing when none comes within the wait.
    std::optional<std::string> readLine(std::chrono::milliseconds wait = std::chrono::seconds(15));
    bool waitClosed(std::chrono::milliseconds wait) { return client.waitClosed(wait); }

private:
    TcpClient client;
    std::string rest; // the part of an overlong line beyond maxLine, not read yet
};

} // namespace telvina::test
