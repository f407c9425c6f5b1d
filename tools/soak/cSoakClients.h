// The database clients of the soak run: threads that each open session after session to the
// server, monitor a random phone, dial now and then, and leave with MonitorStop and BYE or by
// vanishing without a word. Every span of monitoring goes to the ledger with the event lines
// received in it. Every other client speaks TLS with its client certificate on the TLS port; a
// quarter ask for DeviceInformation=Standard in their hello, the others for Off.
//
// Threads: start and stop on the main thread, one thread per client; the counters are atomics.
#pragma once

#include "cSoakLedger.h"

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace telvina {

struct st_ClientCounts {
    size_t sessions = 0;
    size_t vanished = 0;
    size_t refusedMonitors = 0;  // MonitorStart answered with anything but SUCCESS
    size_t unexpectedCloses = 0; // the server ended a session the client had not left
    size_t connectFailures = 0;
    size_t tlsSessions = 0;
    size_t deviceInformationLines[2] = {0, 0}; // received by sessions in Off / Standard mode
};

class cSoakTlsContext;
class cSoakConnection;

class cSoakClients {
public:
    cSoakClients(cSoakLedger& ledger, int serverPort, int tlsPort, const cSoakTlsContext& tls,
                 std::vector<std::string> extensions);
    ~cSoakClients();

    // Starts count clients; one in ten only connects, monitors and vanishes within two seconds.
    void start(int count);
    // Asks every client to leave and waits for them.
    void stop();
    st_ClientCounts counts() const;

private:
    struct st_Kind {
        bool churning;
        bool overTls;
        bool standard; // DeviceInformation=Standard
    };
    void run(st_Kind kind);
    void session(st_Kind kind);
    // A connected session of the kind's transport; null when connecting failed.
    std::unique_ptr<cSoakConnection> connect(bool overTls);

    cSoakLedger& ledger;
    int port;
    int tlsPort;
    const cSoakTlsContext& tls;
    std::vector<std::string> extensions;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> nextNumber{8000000};
    std::atomic<size_t> sessions{0}, vanished{0}, refusedMonitors{0}, unexpectedCloses{0}, connectFailures{0};
    std::atomic<size_t> tlsSessions{0};
    std::atomic<size_t> deviceInformationLines[2] = {0, 0};
};

// One client connection, plain or TLS: line reading with deadlines; every line that is not a
// reply is an event, counted into the span while the client monitors.
class cSoakConnection {
public:
    // Takes over fd, and ssl when given (the TLS session over fd, its socket non-blocking).
    explicit cSoakConnection(int fd, SSL* ssl = nullptr) : fd(fd), ssl(ssl) {}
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

    st_MonitorSpan* span = nullptr; // where events go while monitoring

private:
    std::optional<std::string> line(SoakClock::time_point deadline);
    bool receive(int waitMs);
    bool sendTls(const std::string& bytes);
    // Reads what has arrived into buffer; false when nothing has (yet).
    bool read();

    int fd;
    SSL* ssl;
    bool peerClosed = false;
    std::string buffer;
};

} // namespace telvina
