// The database clients of the soak run: threads that each open session after session to the
// server, monitor a random phone, dial now and then, and leave with MonitorStop and BYE or by
// vanishing without a word. Every span of monitoring goes to the ledger with the event lines
// received in it.
//
// Threads: start and stop on the main thread, one thread per client; the counters are atomics.
#pragma once

#include "cSoakLedger.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct st_ClientCounts {
    size_t sessions = 0;
    size_t vanished = 0;
    size_t refusedMonitors = 0;       // MonitorStart answered with anything but SUCCESS
    size_t unexpectedCloses = 0;      // the server ended a session the client had not left
    size_t connectFailures = 0;
};

class cSoakClients {
public:
    cSoakClients(cSoakLedger& ledger, int serverPort, std::vector<std::string> extensions);
    ~cSoakClients();

    // Starts count clients; one in ten only connects, monitors and vanishes within two seconds.
    void start(int count);
    // Asks every client to leave and waits for them.
    void stop();
    st_ClientCounts counts() const;

private:
    void run(bool churning);
    void session(bool churning);

    cSoakLedger& ledger;
    int port;
    std::vector<std::string> extensions;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> nextNumber{8000000};
    std::atomic<size_t> sessions{0}, vanished{0}, refusedMonitors{0}, unexpectedCloses{0}, connectFailures{0};
};

// One client connection: line reading with deadlines; every line that is not a reply is an
// event, counted into the span while the client monitors.
class cSoakConnection {
public:
    explicit cSoakConnection(int fd) : fd(fd) {}
    ~cSoakConnection();
    cSoakConnection(const cSoakConnection&) = delete;
    cSoakConnection& operator=(const cSoakConnection&) = delete;

    bool send(const std::string& line);
    // The next reply line (without CR LF) within the wait; nothing when the wait ends or the
    // connection closes.
    std::optional<std::string> reply(std::chrono::milliseconds wait);
    // Takes events for the span of time given.
    void listen(std::chrono::milliseconds wait);
    // Takes every event already received, without waiting.
    void drain();
    // Closes with a reset, as a client that vanishes.
    void vanish();
    bool closed() const { return peerClosed; }

    st_MonitorSpan* span = nullptr;   // where events go while monitoring

private:
    std::optional<std::string> line(SoakClock::time_point deadline);
    bool receive(int waitMs);

    int fd;
    bool peerClosed = false;
    std::string buffer;
};
