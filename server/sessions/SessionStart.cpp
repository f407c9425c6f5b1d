#include "SessionStart.h"

#include "Metrics.h"
#include "cServices.h"
#include "cSession.h"

#include <thread>
#include <utility>

namespace telvina {

namespace {

// Gives session to the session loop; the connection on socket is unregistered when none of its
// threads can take it. The socket is closed only after it is no longer registered, so that a
// disconnect never shuts down a socket number that was reused meanwhile.
void adopt(cServices& services, const std::shared_ptr<cLoopTask>& session, int socket,
           const std::string& clientAddress) {
    if (cSessionLoop::instance().adopt(session)) return;
    services.log->write("[ERROR] Couldn't start a session thread.", clientAddress);
    services.registry.removeSocket(socket);
    metrics().countRefused(eRefusedReason::setupFailed);
}

} // namespace

std::shared_ptr<cLoopTask> newSession(cServices& services, std::shared_ptr<cClientConnection> connection,
                                      std::string clientAddress, std::string received, bool keepAlive) {
    return std::make_shared<cSession>(services, std::move(connection), std::move(clientAddress), std::move(received),
                                      true, keepAlive);
}

// A phone's report: its steps follow each other here while they find what they read, so that the
// report is read and answered on the thread that accepted it. A step that would wait (for more
// input, for its last lines to go out, on the pool that may wait) is the session loop's.
void serveHere(cServices& services, std::shared_ptr<cClientConnection> connection, std::string clientAddress,
               std::string received) {
    const int fd = connection->socket();
    const std::shared_ptr<cLoopTask> session =
        newSession(services, std::move(connection), clientAddress, std::move(received), false);
    using eWhat = cLoopTask::st_Next::eWhat;
    for (cLoopTask::st_Next next = session->resume(cLoopTask::ePool::lines, cLoopTask::eWhy::ready);;
         next = session->resume(cLoopTask::ePool::lines, cLoopTask::eWhy::ready)) {
        if (next.what == eWhat::end) {
            session->end();
            return;
        }
        if (next.what != eWhat::run || next.pool != cLoopTask::ePool::lines) break;
    }
    adopt(services, session, fd, clientAddress);
}

void handOver(cServices& services, std::shared_ptr<cClientConnection> connection, std::string clientAddress,
              std::string received) {
    const int fd = connection->socket();
    adopt(services, newSession(services, std::move(connection), clientAddress, std::move(received)), fd, clientAddress);
}

// The steps of a connection without a socket follow each other at once: its reads never wait.
void communicate(cServices& services, std::shared_ptr<cClientConnection> connection, std::string clientAddress) {
    cSession session(services, std::move(connection), std::move(clientAddress), std::string(), false, false);
    using eWhat = cLoopTask::st_Next::eWhat;
    for (;;) {
        const cLoopTask::st_Next next = session.resume(cLoopTask::ePool::waits, cLoopTask::eWhy::ready);
        if (next.what == eWhat::pause) std::this_thread::sleep_until(*next.until);
        if (next.what != eWhat::pause && next.what != eWhat::run) break;
    }
    session.end();
}

} // namespace telvina
