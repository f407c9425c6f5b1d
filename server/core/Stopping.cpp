#include "Stopping.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

// Sessions and requests in progress are not waited for: a client sees its connection close, and a
// phone request that waits for its confirmation would hold the stop for its whole time-out. The
// process ends by the signal's default action, the way a service manager expects a stop to end.
void awaitStop(std::shared_ptr<LogWriter> log, std::function<void()> beforeStop) {
    const sigset_t signals = stopSignals();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    log->write("[INFO] Server stopping.", "0.0.0.0");
    if (beforeStop) beforeStop();
    std::fflush(stdout);
    std::signal(received, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    std::raise(received);
}

} // namespace

void blockStopSignals() {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void startStopThread(std::shared_ptr<LogWriter> log, std::function<void()> beforeStop) {
    try {
        std::thread(awaitStop, std::move(log), std::move(beforeStop)).detach();
    } catch (const std::system_error&) {
        // Without the thread the two signals must still end the server.
        const sigset_t signals = stopSignals();
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}
