// The real TelvinaServer binary, run in a temporary server folder, for tests that need a live server.
//
// The folder holds a link to the binary (so the program path puts the server directory there),
// the files a test writes and the server's daily logs. Standard output and standard error go to
// files beside the folder. The child process is killed when the test process dies; a sanitizer
// report on its standard error fails the test when the fixture ends.
// A fixture belongs to the test thread that created it; it has no lock.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

namespace telvina::test {

// A loopback TCP port that is free now (another process may take it later).
int freeTcpPort();

class ServerFixture {
public:
    ServerFixture();
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    // The server folder, ending with '/'.
    const std::string& dir() const;
    // Writes dir() + name (parent folders are created).
    void writeFile(const std::string& name, const std::string& text);
    // Writes "TelvinaServer.txt".
    void writeConfig(const std::string& text);
    // Text of dir() + name, empty when it cannot be read.
    std::string readFile(const std::string& name) const;

    // Starts the server and waits until 127.0.0.1:port accepts; false when it exits or the wait ends.
    bool start(int port, std::chrono::milliseconds wait = std::chrono::seconds(10));
    // The same, waiting for a connection from sourceAddress (as TcpClient::connect takes it: ::1
    // waits for [::1]:port).
    bool start(int port, const std::string& sourceAddress, std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Starts the server without waiting. programPath is argv[0]; empty means dir() + "TelvinaServer".
    // The working directory is always dir().
    void startNoWait(const std::string& programPath = "");
    // The next starts give the server this many descriptors (soft and hard limit); 0: as this process.
    void setDescriptorLimit(long limit) { descriptorLimit = limit; }
    // Kills the server (SIGTERM, then SIGKILL) and reaps it.
    void stop();
    bool running();
    // Process id of the running server, -1 when none runs.
    pid_t processId() const { return pid; }
    // Exit status (128 + signal number when killed by a signal), -1 when still running after wait.
    int waitExit(std::chrono::milliseconds wait);

    std::string output() const;      // standard output of the latest start so far
    std::string errorOutput() const; // standard error so far (sanitizer reports land here)
    // Every dated log file ("YYYY-MM-DD_...") of dir(), in name order, concatenated.
    std::string log() const;
    bool waitForLog(const std::string& needle, std::chrono::milliseconds wait);
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds wait);

private:
    bool reap(bool block);

    std::string root;      // temporary folder holding the server folder and the output files
    std::string serverDir; // root + "server/"
    pid_t pid = -1;
    int exitStatus = -1;
    long descriptorLimit = 0;
};

} // namespace telvina::test
