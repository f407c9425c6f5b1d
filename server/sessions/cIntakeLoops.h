// The accept loops of one port, one per processor, each a thread with a poller over its share of
// the port's listening sockets (ListenShares.h). A loop admits each connection it accepts
// (cConnectionRegistry::admitAccepted) and holds it, without waiting for it, reading what comes (at most
// firstBytes, counted in the memory budget) until its first bytes tell what it is (HttpFraming.h
// requestStart; on the TLS port the loop runs the handshake in steps first):
// - a phone's whole HTTP request (or a connection that has ended, or a TLS handshake that failed):
//   the loop runs its session to its end itself (serveHere, SessionStart.h), so a report is read
//   and answered on the processor that accepted it, without a hand-over;
// - anything else (an STLI session, a request too long to judge): the session loop takes it
//   (handOver), with the bytes read so far;
// - still undecided intakeWait after the accept (a peer that says nothing, a request that
//   trickles, a handshake that stalls): the session loop takes it too, and the first-line and
//   request limits, counted from the accept, apply there.
// So no peer holds a loop: the loop only ever looks at what has arrived.
//
// Threads: made, waited for and destroyed by the port's owner (the main thread for the plain port,
// the TLS listener's thread for the TLS port); each loop runs on its own thread. mutex guards
// outcome; each loop's last round is atomic; everything else belongs to the loop's thread.
#pragma once

#include "cWakeDescriptor.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace telvina {

class cAcceptShortage;
class cServices;

// What the loops of a port serve.
struct st_IntakePort {
    std::vector<int> sockets; // as shareAmongLoops laid them out for loops; they stay the caller's
    std::size_t loops = 1;
    // The TLS port: the context for the next connection, with a reference of the caller's own.
    // Empty for the plain port, whose loops also take the restart request and report a failing
    // listening socket; the TLS port's loops try such a socket again after a pause.
    std::function<SSL_CTX*()> tlsContext;
    // The plain port's: the record of its descriptor shortages, and the restart request, a
    // descriptor that is readable once the loops are to end for a restart.
    cAcceptShortage* shortage = nullptr;
    int restartEvent = -1;
};

class cIntakeLoops {
public:
    using Clock = std::chrono::steady_clock;
    enum class eEnd { none, restart, failed };

    // Starts the loops; each comes round at least every beat (none: only when it has work).
    cIntakeLoops(cServices& services, st_IntakePort port, std::chrono::milliseconds beat);
    // Stops and joins the loops; the connections they still hold go to session threads.
    ~cIntakeLoops();
    cIntakeLoops(const cIntakeLoops&) = delete;
    cIntakeLoops& operator=(const cIntakeLoops&) = delete;

    // Waits up to wait (0: without limit) for a restart request or a failed listening socket;
    // none when the wait ended first.
    eEnd waitFor(std::chrono::milliseconds wait);
    // True when every loop has come round within the last within.
    bool alive(std::chrono::milliseconds within) const;

    // How long a loop holds a connection that has not told what it is.
    static constexpr std::chrono::milliseconds intakeWait{100};
    // How long a TLS port's listening socket rests after an accept failed for another reason than
    // the peer (no descriptors left, say).
    static constexpr std::chrono::milliseconds tlsRetryPause{100};

private:
    class cLoop;
    void end(eEnd why);

    cServices& services;
    const st_IntakePort port;
    const std::chrono::milliseconds beat;
    cWakeDescriptor stop; // woken once the loops are to stop; each loop's poller watches it
    std::vector<std::unique_ptr<cLoop>> loops;
    std::vector<std::thread> threads;
    std::mutex mutex; // guards outcome
    std::condition_variable ended;
    eEnd outcome = eEnd::none;
};

} // namespace telvina
