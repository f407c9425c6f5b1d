#include "Stopping.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace telvina {

namespace {

sigset_t serviceSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// Sessions and requests in progress are not waited for: a client sees its connection close, and a
// phone request that waits for its confirmation would hold the stop for its whole time-out. The
// process ends by the signal's default action, the way a service manager expects a stop to end.
void stopBy(int received, const std::shared_ptr<LogWriter>& log, const std::function<void()>& beforeStop) {
    log->write("[INFO] Server stopping.", "0.0.0.0");
    if (beforeStop) beforeStop();
    log->flush(); // the process ends without running any destructor
    std::fflush(stdout);
    const sigset_t signals = serviceSignals();
    std::signal(received, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    std::raise(received);
}

void awaitSignals(std::shared_ptr<LogWriter> log, std::function<void()> beforeStop, std::function<void()> onReload) {
    const sigset_t signals = serviceSignals();
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received != SIGHUP) stopBy(received, log, beforeStop);
        log->write("[INFO] SIGHUP received: configuration reload asked for.", "0.0.0.0");
        if (onReload) onReload();
    }
}

} // namespace

void blockServiceSignals() {
    const sigset_t signals = serviceSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void startSignalThread(std::shared_ptr<LogWriter> log, std::function<void()> beforeStop,
                       std::function<void()> onReload) {
    try {
        std::thread(awaitSignals, std::move(log), std::move(beforeStop), std::move(onReload)).detach();
    } catch (const std::system_error&) {
        // Without the thread the stop signals must still end the server, and SIGHUP must not.
        std::signal(SIGHUP, SIG_IGN);
        const sigset_t signals = serviceSignals();
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

} // namespace telvina
