// The desk-phone simulator as a child process of a test: started on a free loopback port, its
// standard output collected line by line by a reader thread, commands written to its standard input.
//
// Threads: the reader thread appends to lines under mutex; every public member may be called from
// the test thread while it runs. The destructor ends the program (end of input, then SIGKILL).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace telvina::test {

class PhoneSim {
public:
    // Starts the simulator with the given options and waits for its "listening PORT" line.
    explicit PhoneSim(const std::vector<std::string>& options = {});
    ~PhoneSim();
    PhoneSim(const PhoneSim&) = delete;
    PhoneSim& operator=(const PhoneSim&) = delete;

    int port() const { return listenPort; }
    std::string portText() const { return std::to_string(listenPort); }

    // Writes one command line ("ring 555", "silent on", ...).
    void command(const std::string& line);
    // True when an output line equal to line has arrived (or arrives within wait).
    bool waitForLine(const std::string& line, std::chrono::milliseconds wait);
    // Every output line so far, in order.
    std::vector<std::string> lines() const;
    // The number of output lines so far that begin with prefix.
    size_t countStartingWith(const std::string& prefix) const;

private:
    void readOutput(int fd);

    pid_t pid = -1;
    int input = -1;
    int listenPort = 0;
    mutable std::mutex mutex;   // guards output
    std::condition_variable arrived;
    std::vector<std::string> output;
    std::thread reader;
};

}  // namespace telvina::test
