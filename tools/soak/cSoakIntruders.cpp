/*
 * Runs two independent loops until stop: one sends a hello from an outside address to the plain
 * and TLS ports in turn, the other opens bursts of idle connections to the plain port. Both sleep
 * through pause, which watches the stopping flag, so a stop cuts their waits short. The flag is
 * not reset, so one object serves one run.
 */
#include "cSoakIntruders.h"

#include "cSoakServer.h"

#include <unistd.h>

#include <vector>

namespace telvina {

using namespace std::chrono_literals;

namespace {

constexpr auto burstHold = 4s;
constexpr auto firstBurstAfter = 20s;
constexpr auto burstInterval = 60s;

} // namespace

cSoakIntruders::cSoakIntruders(int plainPort, int serverTlsPort, int burstSize)
    : port(plainPort), tlsPort(serverTlsPort), burst(burstSize) {}

cSoakIntruders::~cSoakIntruders() { stop(); }

void cSoakIntruders::start() {
    refuser = std::thread([this] { refuseLoop(); });
    exhauster = std::thread([this] { exhaustLoop(); });
}

void cSoakIntruders::stop() {
    stopping = true;
    if (refuser.joinable()) refuser.join();
    if (exhauster.joinable()) exhauster.join();
}

st_IntruderCounts cSoakIntruders::counts() const {
    return {tally.refused.load(), tally.admitted.load(), tally.unanswered.load(), episodes.load(),
            burstConnections.load()};
}

bool cSoakIntruders::pause(std::chrono::milliseconds wait) {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
        if (stopping) return false;
        // Slices of at most 100 ms let a stop during the long wait between bursts be noticed
        // within about a tenth of a second.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, 100ms));
    }
    return !stopping;
}

void cSoakIntruders::refuseLoop() {
    for (bool toTls = false; pause(500ms); toTls = !toTls) tryFromOutside(toTls ? tlsPort : port);
}

// The server closes such a connection unanswered: a hello, or a TLS handshake, gets nothing back.
void cSoakIntruders::tryFromOutside(int toPort) {
    tally.count(sendAsOutsider("127.0.0.2", toPort, "STLI;Version=2\r\n"));
}

void cSoakIntruders::exhaustLoop() {
    if (!pause(firstBurstAfter)) return;
    // A burst already spends 4 s holding, so the wait after it is 56 s and bursts begin about a
    // minute apart.
    do exhaust();
    while (pause(burstInterval - burstHold));
}

// Idle connections: they send nothing, so each holds one of the server's descriptors until it ends.
void cSoakIntruders::exhaust() {
    std::vector<int> idle;
    for (int i = 0; i < burst; ++i) {
        const int fd = connectFrom("127.0.0.1", port, false);
        if (fd >= 0) idle.push_back(fd);
    }
    ++episodes;
    burstConnections += idle.size();
    // A stop ends the hold early, but the descriptors are still closed below.
    pause(burstHold);
    for (int fd : idle) ::close(fd);
}

} // namespace telvina
