// The unwelcome peers of the soak run: connections from a second loopback address (127.0.0.2)
// that serverAllowedClients leaves out, every half second to the plain and the TLS port in turn;
// and once a minute a burst of idle connections beyond the server's descriptor limit, held for a
// few seconds and then closed.
//
// Threads: start and stop on the main thread, one thread for each kind; the counters are atomics.
#pragma once

#include "cSoakServer.h"

#include <atomic>
#include <cstddef>
#include <thread>

namespace telvina {

struct st_IntruderCounts {
    size_t refused = 0;          // closed by the server without a byte
    size_t admitted = 0;         // got an answer: the allow-list let them in
    size_t unanswered = 0;       // neither closed nor answered within five seconds
    size_t episodes = 0;         // descriptor-exhaustion bursts
    size_t burstConnections = 0; // connections the bursts opened in all
};

class cSoakIntruders {
public:
    // burst: how many idle connections each exhaustion episode opens.
    cSoakIntruders(int port, int tlsPort, int burst);
    ~cSoakIntruders();

    void start();
    void stop();
    st_IntruderCounts counts() const;

private:
    void refuseLoop();
    void exhaustLoop();
    // One connection from 127.0.0.2; its outcome goes to the counters.
    void tryFromOutside(int toPort);
    void exhaust();
    // Sleeps for the wait unless stopping; false when stopping.
    bool pause(std::chrono::milliseconds wait);

    int port, tlsPort, burst;
    std::atomic<bool> stopping{false};
    std::thread refuser, exhauster;
    st_OutsiderTally tally;
    std::atomic<size_t> episodes{0}, burstConnections{0};
};

} // namespace telvina
