// A scripted STLI server on loopback for client tests. It accepts one client at a time (a new
// connection replaces the old one), records every line the client sends and answers lines by rules:
// a rule matches the beginning of a line and plays its steps in order (bytes sent after an optional
// pause, or the connection closed). Unmatched lines get no answer. The test thread may also push
// bytes or close the connection at any moment.
//
// Threads: the peer's own thread accepts, reads and plays rules; the test thread configures rules,
// pushes and reads the record. Rules, the record and the client socket are guarded by one mutex;
// the pauses of a rule are taken without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace telvina::test {

struct StliStep {
    std::string bytes;                  // sent as one write
    std::chrono::milliseconds pause{0}; // before the bytes are sent
    bool close = false;                 // closes the client connection instead of sending
};

// Helpers for rule steps.
StliStep say(std::string bytes, std::chrono::milliseconds pause = std::chrono::milliseconds(0));
StliStep hangUp(std::chrono::milliseconds pause = std::chrono::milliseconds(0));

class StliPeer {
public:
    StliPeer();
    ~StliPeer();
    StliPeer(const StliPeer&) = delete;
    StliPeer& operator=(const StliPeer&) = delete;

    int port() const { return listenPort; }

    // Answers lines beginning with prefix; a later rule for the same prefix replaces the earlier one,
    // and the longest matching prefix wins.
    void on(const std::string& prefix, std::vector<StliStep> steps);
    // Rules of a well-behaved server: the hello and every request succeed.
    void answerLikeServer();

    // Sends bytes to the connected client now; false when no client is connected.
    bool push(const std::string& bytes);
    // Closes the client connection.
    void closeClient();

    // Every complete line received so far (without CR LF), over all connections.
    std::vector<std::string> lines() const;
    // Waits until the record holds at least count lines.
    bool waitForLines(std::size_t count, std::chrono::milliseconds wait) const;
    // Waits until count connections were accepted in all and the latest is still open.
    bool waitForConnection(int count, std::chrono::milliseconds wait) const;
    int connections() const;
    // Number of raw bytes received in all (for tests of large sends).
    std::size_t bytesReceived() const;
    // Stops reading from the client (its data then piles up) until resumed.
    void setReading(bool reading);

private:
    void run();
    void acceptClient();
    void readClient();
    void handleLine(const std::string& line);
    void play(const std::vector<StliStep>& steps);

    int listenFd = -1;
    int listenPort = 0;
    std::thread worker;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;                                            // guarded by mutex
    int clientFd = -1;                                                // guarded by mutex
    int accepted = 0;                                                 // guarded by mutex
    bool reading = true;                                              // guarded by mutex
    std::size_t received = 0;                                         // guarded by mutex
    std::vector<std::pair<std::string, std::vector<StliStep>>> rules; // guarded by mutex
    std::vector<std::string> record;                                  // guarded by mutex
    std::string partial; // peer thread only: bytes of a line not yet complete
};

} // namespace telvina::test
