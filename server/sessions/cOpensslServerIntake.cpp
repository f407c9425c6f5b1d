// What the accept loops ask of the listener: admitting a connection, making its chain, and its
// session, on the loop itself or on a session thread.
#include "cOpensslServer.h"

#include "KeepAlive.h"
#include "Metrics.h"
#include "SocketAddress.h"
#include "cLogBudget.h"
#include "cSessionPool.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The chain of a plain-port connection, which closes the socket with it; null (the socket left
// open) when it cannot be made.
std::shared_ptr<cClientConnection> plainConnection(int fd) {
    BIO* socketBio = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* bufferBio = BIO_new(BIO_f_buffer());
    if (socketBio != nullptr && bufferBio != nullptr) {
        BIO_set_close(socketBio, BIO_CLOSE);
        return std::make_shared<cClientConnection>(BIO_push(bufferBio, socketBio), fd);
    }
    BIO_free(socketBio);
    BIO_free(bufferBio);
    return nullptr;
}

// A session thread's reads wait, each within the session's time limits.
bool makeBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

std::optional<std::string> cOpensslServer::admitAccepted(int fd) {
    if (!hasPeer(fd)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string clientAddress = getIpAddressFromSocket(fd, *log);
    std::optional<st_Address> peer = admitPeer(clientAddress);
    if (!peer) {
        ::close(fd); // before anything is read
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(socketsMutex);
    sockets.push_back(fd);
    peers[fd] = st_Peer{*peer, false};
    return clientAddress;
}

std::shared_ptr<cClientConnection> cOpensslServer::connectionOf(int fd, std::unique_ptr<cTlsChannel> channel,
                                                                const std::string& clientAddress) {
    if (channel) return std::make_shared<cClientConnection>(std::move(channel), fd);
    if (std::shared_ptr<cClientConnection> connection = plainConnection(fd)) return connection;
    setUpFailed(fd, clientAddress);
    return nullptr;
}

void cOpensslServer::setUpFailed(int fd, const std::string& clientAddress) {
    metrics().countRefused(eRefusedReason::setupFailed);
    log->write("[ERROR] Couldn't set up the accepted connection.", clientAddress);
    removeSocket(fd);
    ::close(fd);
}

void cOpensslServer::serveHere(std::shared_ptr<cClientConnection> connection, std::string clientAddress) {
    connection->neverWaitForReads();
    if (takeSharedLogBudget(*log, clientAddress)) log->write("[INFO] New thread created.", clientAddress);
    communicate(this, std::move(connection), std::move(clientAddress), std::chrono::milliseconds(0));
}

void cOpensslServer::handOver(std::shared_ptr<cClientConnection> connection, std::string clientAddress) {
    const int fd = connection->socket();
    if (!connection->isTls() && !makeBlocking(fd)) {
        log->write("[ERROR] Couldn't set up the accepted connection.", clientAddress);
        metrics().countRefused(eRefusedReason::setupFailed);
        removeSocket(fd);
        return;
    }
    // The session thread holds the connection; so does this thread until the start has succeeded
    // or the socket has left the registry, which must never name a closed socket.
    std::shared_ptr<cClientConnection> held = connection;
    if (cSessionPool::instance().start([this, connection = std::move(connection), clientAddress]() mutable {
            runSession(std::move(connection), std::move(clientAddress));
        }))
        return;
    log->write("[ERROR] Couldn't start a session thread.", clientAddress);
    removeSocket(fd);
    metrics().countRefused(eRefusedReason::setupFailed);
}

void cOpensslServer::runSession(std::shared_ptr<cClientConnection> connection, std::string clientAddress) {
    if (!enableKeepAlive(connection->socket())) log->write("[WARNING] Couldn't turn TCP keep-alive on.", clientAddress);
    if (takeSharedLogBudget(*log, clientAddress)) log->write("[INFO] New thread created.", clientAddress);
    communicate(this, std::move(connection), std::move(clientAddress));
    // The thread's next session starts without this one's TLS state, such as its error queue; and
    // an idle thread holds none that the library would free at exit under its feet.
    OPENSSL_thread_stop();
}
