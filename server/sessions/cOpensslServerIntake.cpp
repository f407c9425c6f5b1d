// What the accept loops ask of the listener: admitting a connection, and its session, begun on
// the loop itself or in the session loop.
#include "cOpensslServer.h"

#include "Metrics.h"
#include "SocketAddress.h"

#include <unistd.h>

namespace telvina {

std::optional<std::string> cOpensslServer::admitAccepted(int fd) {
    std::optional<std::string> clientAddress = connectedPeerAddress(fd, *log);
    if (!clientAddress) {
        ::close(fd);
        return std::nullopt;
    }
    std::optional<st_Address> peer = admitPeer(*clientAddress);
    if (!peer) {
        ::close(fd); // before anything is read
        return std::nullopt;
    }
    std::lock_guard<cBriefMutex> guard(socketsMutex);
    sockets.insert(fd);
    peers[fd] = st_Peer{*peer, false};
    return clientAddress;
}

void cOpensslServer::setUpFailed(int fd, const std::string& clientAddress) {
    metrics().countRefused(eRefusedReason::setupFailed);
    log->write("[ERROR] Couldn't set up the accepted connection.", clientAddress);
    removeSocket(fd);
    ::close(fd);
}

// A phone's report: its steps follow each other here while they find what they read, so that the
// report is read and answered on the thread that accepted it. A step that would wait (for more
// input, for its last lines to go out, on the pool that may wait) is the session loop's.
void cOpensslServer::serveHere(std::shared_ptr<cClientConnection> connection, std::string clientAddress,
                               std::string received) {
    const int fd = connection->socket();
    const std::shared_ptr<cLoopTask> session =
        newSession(*this, std::move(connection), clientAddress, std::move(received), false);
    using eWhat = cLoopTask::st_Next::eWhat;
    for (cLoopTask::st_Next next = session->resume(cLoopTask::ePool::lines, cLoopTask::eWhy::ready);;
         next = session->resume(cLoopTask::ePool::lines, cLoopTask::eWhy::ready)) {
        if (next.what == eWhat::end) {
            session->end();
            return;
        }
        if (next.what != eWhat::run || next.pool != cLoopTask::ePool::lines) break;
    }
    adopt(session, fd, clientAddress);
}

void cOpensslServer::handOver(std::shared_ptr<cClientConnection> connection, std::string clientAddress,
                              std::string received) {
    const int fd = connection->socket();
    adopt(newSession(*this, std::move(connection), clientAddress, std::move(received)), fd, clientAddress);
}

// The socket is closed only after it is no longer registered, so that a disconnect never shuts
// down a socket number that was reused meanwhile.
void cOpensslServer::adopt(const std::shared_ptr<cLoopTask>& session, int socket, const std::string& clientAddress) {
    if (cSessionLoop::instance().adopt(session)) return;
    log->write("[ERROR] Couldn't start a session thread.", clientAddress);
    removeSocket(socket);
    metrics().countRefused(eRefusedReason::setupFailed);
}

} // namespace telvina
