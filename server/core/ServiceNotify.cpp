#include "ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace {

// Waits for SIGTERM, tells systemd, then lets the signal end the process with its default action.
void stopWatcher(sigset_t stopSignals) {
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    sd_notify(0, "STOPPING=1");
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    std::raise(SIGTERM);
}

} // namespace

cServiceNotifier::cServiceNotifier() : enabled(std::getenv("NOTIFY_SOCKET") != nullptr) {
    uint64_t watchdogMicroseconds = 0;
    if (!enabled || sd_watchdog_enabled(0, &watchdogMicroseconds) <= 0) return;
    beat = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(watchdogMicroseconds / 4));
    // Below a millisecond it would be a busy loop; systemd's smallest useful interval is far above.
    if (beat.count() == 0) beat = std::chrono::milliseconds(1);
}

void cServiceNotifier::listening() {
    if (enabled) sd_notify(0, "READY=1");
}

void cServiceNotifier::heartbeat() {
    if (beat.count() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPing < beat) return;
    lastPing = now;
    sd_notify(0, "WATCHDOG=1");
}

void cServiceNotifier::watchForStop() {
    if (!enabled) return;
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        std::thread(stopWatcher, stopSignals).detach();
    } catch (const std::system_error&) {
        // Without the watcher SIGTERM must still end the server.
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    }
}
