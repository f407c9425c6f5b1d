// The desk-phone simulator run as a child process: commands go to its standard input, its report
// lines are read from its standard output. The child is killed when the test process dies.
// One test thread uses a PhoneSimProcess; it has no lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace telvina::test {

class PhoneSimProcess {
public:
    // Starts the simulator with these options and waits for its "listening PORT" line.
    explicit PhoneSimProcess(const std::vector<std::string>& options = {});
    ~PhoneSimProcess();
    PhoneSimProcess(const PhoneSimProcess&) = delete;
    PhoneSimProcess& operator=(const PhoneSimProcess&) = delete;

    int port() const { return listenPort; }
    void command(const std::string& line);
    // The next output line without its line feed; nothing when none arrives within wait.
    std::optional<std::string> nextLine(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Reads lines until one equals line; false when the wait ends first. Skipped lines are kept
    // in skipped().
    bool waitForLine(const std::string& line, std::chrono::milliseconds wait = std::chrono::seconds(5));
    const std::vector<std::string>& skipped() const { return skippedLines; }
    // Ends the input; the simulator should then exit.
    void closeInput();
    // Exit status, -1 when it still runs after wait.
    int waitExit(std::chrono::milliseconds wait);

private:
    // Ends the input, waits briefly for the exit, then kills.
    void stop();

    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int listenPort = -1;
    int exitStatus = -1;
    std::string buffer;
    std::vector<std::string> skippedLines;
};

// Sends raw bytes to 127.0.0.1:port and returns everything received until the peer closes.
std::string exchange(int port, const std::string& raw, std::chrono::milliseconds wait = std::chrono::seconds(5));
// A GET of target with extra header lines (each ending in CR LF); the status code of the answer,
// 0 when none came.
int httpGet(int port, const std::string& target, const std::string& headers = "");
// Percent-encoding of everything except letters, digits and "-._~".
std::string formEncode(const std::string& text);
// The status code of a raw response, 0 when it has none.
int statusOf(const std::string& response);

}  // namespace telvina::test
