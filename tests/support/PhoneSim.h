// The desk-phone simulator as a child process of a test: started on a free loopback port, its
// standard output collected line by line, commands written to its standard input.
//
// Threads: the child's reader thread appends to output under mutex; every public member is called
// from the test thread. The destructor ends the program (end of input, then SIGKILL).
#pragma once

#include "ChildProcess.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace telvina::test {

// examples/phonesim.json moved to the simulator's port, with the first request's (makeCall's)
// confirmation awaited for makeCallTimeout seconds.
std::string simulatorDefinition(int simulatorPort, int makeCallTimeout);

class PhoneSim {
public:
    // Starts the simulator with the given options and waits for its "listening PORT" line; throws
    // std::runtime_error when that line does not come (the simulator refused the options).
    explicit PhoneSim(const std::vector<std::string>& options = {}) : PhoneSim(options, {}) {}
    // The same, run through launcher (such as NetworkNamespace::inside): launcher's words come
    // before the simulator's path.
    PhoneSim(const std::vector<std::string>& options, const std::vector<std::string>& launcher);
    PhoneSim(const PhoneSim&) = delete;
    PhoneSim& operator=(const PhoneSim&) = delete;

    int port() const { return listenPort; }
    std::string portText() const { return std::to_string(listenPort); }

    // Writes one command line ("ring 555", "silent on", ...) and returns once the simulator has
    // carried it out (its "done" line) or has ended; throws std::runtime_error after five seconds.
    void command(const std::string& line);
    // True when an output line equal to line has arrived (or arrives within wait).
    bool waitForLine(const std::string& line, std::chrono::milliseconds wait = std::chrono::seconds(5));
    // True when an output line for which wanted holds has arrived (or arrives within wait).
    bool waitForLineWhere(const std::function<bool(const std::string&)>& wanted,
                          std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Every output line so far, in order, the "listening" line first.
    std::vector<std::string> lines() const;
    // The number of output lines so far that begin with prefix.
    size_t countStartingWith(const std::string& prefix) const;
    // Ends the input; the simulator then exits.
    void closeInput() { process.closeInput(); }
    // Exit status, -1 when it still runs after wait.
    int waitExit(std::chrono::milliseconds wait) { return process.waitExit(wait); }

private:
    void take(const std::string& line);
    void ended();
    size_t countLocked(const std::string& prefix) const; // caller holds mutex

    int listenPort = 0;
    mutable std::mutex mutex; // guards output and outputEnded
    std::condition_variable arrived;
    std::vector<std::string> output;
    bool outputEnded = false; // guarded by mutex
    ChildProcess process;     // last: its reader thread ends before the members above go
};

// The example definition of the simulated phone (examples/phonesim.json), moved to phonePort, with
// each confirmation awaited for timeoutSeconds; empty when the example no longer uses port 8201.
std::string exampleDefinition(const std::string& phonePort, int timeoutSeconds);

} // namespace telvina::test
