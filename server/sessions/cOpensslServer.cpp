#include "cOpensslServer.h"

#include "Metrics.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

std::atomic<bool> shouldStop{false};

cOpensslServer::cOpensslServer(std::shared_ptr<cProvider> p, cPhone* ph, std::string ip, std::string pt)
    : provider(std::move(p)), phone(ph), ipAddress(std::move(ip)), port(std::move(pt)) {}

void cOpensslServer::initServer() {
    bound = false;
    acceptBio = BIO_new_accept((ipAddress + ":" + getPort()).c_str());
    if (acceptBio == nullptr) return;
    BIO_set_accept_ip_family(acceptBio, BIO_FAMILY_IPV4);
    // Re-use lets a restarted server listen while connections of its earlier run linger in
    // TIME_WAIT (every phone notification leaves one); it never lets two programs listen on one port.
    BIO_set_bind_mode(acceptBio, BIO_BIND_REUSEADDR);
    // With a heartbeat the loop waits in poll, so the accept that follows must not block on a
    // connection that went away in between.
    if (hooks.heartbeatInterval.count() > 0) BIO_set_nbio_accept(acceptBio, 1);
    // The first step creates the socket, binds it and starts listening.
    if (BIO_do_accept(acceptBio) <= 0) {
        ERR_clear_error();
        return;
    }
    // The accept BIO listens with a backlog of its own choosing; a second listen() sets ours.
    int listening = static_cast<int>(BIO_get_fd(acceptBio, nullptr));
    bound = listening >= 0 && ::listen(listening, listenBacklog) == 0;
}

void cOpensslServer::deinitServer() {
    if (acceptBio != nullptr) BIO_free_all(acceptBio);
    acceptBio = nullptr;
    bound = false;
}

bool cOpensslServer::waitForConnection() {
    if (hooks.heartbeat) hooks.heartbeat();
    if (hooks.heartbeatInterval.count() <= 0) return true;   // the accept itself waits
    pollfd listening{static_cast<int>(BIO_get_fd(acceptBio, nullptr)), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&listening, 1, static_cast<int>(hooks.heartbeatInterval.count()));
        if (ready > 0) return (listening.revents & (POLLERR | POLLNVAL)) == 0;
        if (ready < 0 && errno != EINTR) return false;
        if (hooks.heartbeat) hooks.heartbeat();
    }
}

bool cOpensslServer::acceptNext() {
    while (acceptBio != nullptr && waitForConnection()) {
        if (BIO_do_accept(acceptBio) > 0) return true;
        // A waiting connection that was reset before it was taken leaves nothing to accept.
        const bool retry = BIO_should_retry(acceptBio);
        ERR_clear_error();
        if (!retry) return false;
    }
    return false;
}

void cOpensslServer::startSession() {
    std::shared_ptr<cProvider> current = getProvider();
    BIO* socketBio = BIO_pop(acceptBio);
    bufferBio = BIO_new(BIO_f_buffer());
    if (socketBio == nullptr || bufferBio == nullptr) {
        BIO_free_all(socketBio);
        BIO_free(bufferBio);
        bufferBio = nullptr;
        metrics().countRefused(eRefusedReason::setupFailed);
        current->updateLog("[ERROR] Couldn't set up the accepted connection.", ipAddress);
        return;
    }
    connection = BIO_push(bufferBio, socketBio);
    int socket = static_cast<int>(BIO_get_fd(connection, nullptr));
    if (socket < 0) current->updateLog("Uninitialized socket passed to worker.", ipAddress);
    std::string clientAddress = current->getIpAddressFromSocket(socket);
    addSocket(socket);
    auto* client = new cClientConnection(connection, socket);
    try {
        std::thread(communicate, this, client, clientAddress).detach();
    } catch (const std::system_error& error) {
        current->updateLog(std::string("[ERROR] Couldn't start a session thread: ") + error.what(), clientAddress);
        removeSocket(socket);
        delete client;
        metrics().countRefused(eRefusedReason::setupFailed);
        return;
    }
    current->updateLog("[INFO] New thread created.", clientAddress);
}

void cOpensslServer::addSocket(int socket) {
    std::lock_guard<std::mutex> guard(socketsMutex);
    sockets.push_back(socket);
}

void cOpensslServer::removeSocket(int socket) {
    std::lock_guard<std::mutex> guard(socketsMutex);
    auto found = std::find(sockets.begin(), sockets.end(), socket);
    if (found != sockets.end()) sockets.erase(found);
}

void cOpensslServer::disconnectClients() {
    std::lock_guard<std::mutex> guard(socketsMutex);
    for (int socket : sockets) {
        if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    }
    sockets.clear();
}

std::shared_ptr<cProvider> cOpensslServer::getProvider() const {
    std::lock_guard<std::mutex> guard(fieldsMutex);
    return provider;
}

void cOpensslServer::setProvider(std::shared_ptr<cProvider> newProvider) {
    std::lock_guard<std::mutex> guard(fieldsMutex);
    provider = std::move(newProvider);
}

std::string cOpensslServer::getPort() const {
    std::lock_guard<std::mutex> guard(fieldsMutex);
    return port;
}

void cOpensslServer::setPort(std::string newPort) {
    std::lock_guard<std::mutex> guard(fieldsMutex);
    port = std::move(newPort);
}

std::vector<int> cOpensslServer::getSockets() const {
    std::lock_guard<std::mutex> guard(socketsMutex);
    return sockets;
}

st_SessionLimits cOpensslServer::getSessionLimits() const {
    std::lock_guard<std::mutex> guard(fieldsMutex);
    return limits;
}

void cOpensslServer::setSessionLimits(const st_SessionLimits& newLimits) {
    std::lock_guard<std::mutex> guard(fieldsMutex);
    limits = newLimits;
}

bool cOpensslServerNoSsl::accept() {
    getProvider()->updateLog("Server is set up and waiting for connection", ipAddress);
    if (!bound) return false;
    if (hooks.listening) hooks.listening();
    if (!acceptNext()) return false;
    for (;;) {
        startSession();
        if (shouldStop.exchange(false)) return true;
        if (!acceptNext()) return false;
    }
}
