// The server under soak: its folder (configuration, phone definitions, logs, TLS files), its
// process with a lowered descriptor limit, the configuration changes that make it reload, and its
// figures read from /proc. It allows clients from 127.0.0.1 only and has a TLS port that asks for
// client certificates of the soak CA.
//
// Threads: the soak run's main thread only.
#pragma once

#include "cSoakProcess.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace telvina {

struct st_ServerFigures {
    long threads = -1;
    long descriptors = -1;
    long residentKiB = -1;
};

struct st_SoakPhone;

class cSoakServer {
public:
    // The server's serverMemoryBudgetMB in the soak run.
    static constexpr int memoryBudgetMB = 16;

    // descriptorLimit: the server's soft and hard limit of open descriptors (0: the soak run's).
    cSoakServer(std::string binary, std::string folder, int port, long descriptorLimit);

    const std::string& folder() const { return dir; }
    int port() const { return listenPort; }
    int tlsPort() const { return tlsListenPort; }
    int providerPort() const { return providerListenPort; }

    // A phone at address that the server never contacts (its definition asks for nothing), so
    // that only the soak's own reports come from there; call before writeFiles.
    void addQuietPhone(const std::string& extension, const std::string& address);
    // Writes one definition per phone and the configuration naming them.
    void writeFiles(const std::vector<int>& phonePorts, const std::vector<std::string>& extensions);
    // Changes a comment of the configuration, which makes the watcher reload everything.
    void touchConfiguration();
    int reloads() const { return reloadCount; }

    // Starts the server and waits until it accepts; false when it exits or the wait ends.
    bool start(std::chrono::seconds wait);
    bool running() { return process.running(); }
    void stop() { process.stop(); }
    st_ServerFigures figures() const;
    // Lines of the server's output in which a sanitizer reports a fault (for sanitizer builds).
    size_t sanitizerReports() const;

private:
    std::string configuration() const;

    std::string binary;
    std::string dir;
    int listenPort;
    int tlsListenPort;
    int providerListenPort;
    int reloadCount = 0;
    std::vector<std::string> phoneLines;
    std::vector<std::string> quietPhoneLines;
    cSoakProcess process;
};

// A loopback TCP port that is free now.
int freeLoopbackPort();
// Connects to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port);
// A socket bound to the loopback address from, connecting to 127.0.0.1:port, blocking or not;
// with receiveBuffer, it takes that little. -1 when it failed at once.
int connectFrom(const char* from, int port, bool blocking, int receiveBuffer = 0);

// True when the peer has closed the connection (nothing more to read, end of stream).
bool closedByPeer(int fd);

enum class eOutsiderOutcome {
    refused,    // closed by the server without a byte
    admitted,   // answered
    unanswered, // neither within five seconds
};
// How often each outcome came; counted on any thread.
struct st_OutsiderTally {
    std::atomic<size_t> refused{0}, admitted{0}, unanswered{0};
    void count(eOutsiderOutcome outcome);
};
// Connects from the loopback address from, sends text and sees what the server does.
eOutsiderOutcome sendAsOutsider(const char* from, int port, const std::string& text);

} // namespace telvina
