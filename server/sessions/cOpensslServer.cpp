#include "cOpensslServer.h"

#include "Metrics.h"
#include "SocketAddress.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

std::atomic<bool> shouldStop{false};

cOpensslServer::cOpensslServer(std::shared_ptr<cProvider> p, cPhone* ph, std::string ip, std::string pt)
    : provider(std::move(p)),
      log(provider->logWriter()),
      phone(ph),
      ipAddress(std::move(ip)),
      port(std::move(pt)),
      admission(ph) {}

// The TLS port's accept thread calls into this object, so it stops first.
cOpensslServer::~cOpensslServer() {
    tlsListener.reset();
    BIO_free_all(nextEndpoint);
}

namespace {

// A listening accept BIO on address:port, or null with the system's reason in error.
BIO* openEndpoint(const std::string& address, const std::string& port, std::string& error) {
    BIO* endpoint = BIO_new_accept((address + ":" + port).c_str());
    if (endpoint == nullptr) {
        error = "no endpoint";
        return nullptr;
    }
    BIO_set_accept_ip_family(endpoint, BIO_FAMILY_IPV4);
    // Re-use lets a restarted server listen while connections of its earlier run linger in
    // TIME_WAIT (every phone notification leaves one); it never lets two programs listen on one port.
    BIO_set_bind_mode(endpoint, BIO_BIND_REUSEADDR);
    // The loop waits in poll, so the accept that follows must not block on a connection that went
    // away in between.
    BIO_set_nbio_accept(endpoint, 1);
    // The first step creates the socket, binds it and starts listening.
    errno = 0;
    if (BIO_do_accept(endpoint) <= 0) {
        error = errno != 0 ? std::strerror(errno) : "cannot bind";
        ERR_clear_error();
        BIO_free_all(endpoint);
        return nullptr;
    }
    // The accept BIO listens with a backlog of its own choosing; a second listen() sets ours.
    const int listening = static_cast<int>(BIO_get_fd(endpoint, nullptr));
    if (listening < 0 || ::listen(listening, cOpensslServer::listenBacklog()) != 0) {
        error = std::strerror(errno);
        BIO_free_all(endpoint);
        return nullptr;
    }
    // Accepted sockets inherit it: replies and events are whole lines, each sent at once, and an
    // event followed by a reply must not wait for the client's delayed acknowledgement of the event.
    const int noDelay = 1;
    ::setsockopt(listening, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return endpoint;
}

} // namespace

void cOpensslServer::initServer() {
    const std::string listeningPort = getPort();
    {
        std::lock_guard<std::mutex> guard(fieldsMutex);
        if (nextEndpoint != nullptr && nextEndpointPort == listeningPort) std::swap(acceptBio, nextEndpoint);
        BIO_free_all(nextEndpoint);
        nextEndpoint = nullptr;
    }
    std::string error;
    if (acceptBio == nullptr) acceptBio = openEndpoint(ipAddress, listeningPort, error);
    bound = acceptBio != nullptr;
    std::lock_guard<std::mutex> guard(fieldsMutex);
    listenProblem = error;
}

void cOpensslServer::deinitServer() {
    if (acceptBio != nullptr) BIO_free_all(acceptBio);
    acceptBio = nullptr;
    bound = false;
}

bool cOpensslServer::moveToPort(const std::string& newPort, std::string& error) {
    BIO* endpoint = openEndpoint(ipAddress, newPort, error);
    if (endpoint == nullptr && bound) return false;
    std::lock_guard<std::mutex> guard(fieldsMutex);
    BIO_free_all(nextEndpoint);
    nextEndpoint = endpoint;
    nextEndpointPort = newPort;
    port = newPort;
    return true;
}

bool cOpensslServer::waitForConnection() {
    if (hooks.heartbeat) hooks.heartbeat();
    const int timeout = hooks.heartbeatInterval.count() > 0 ? static_cast<int>(hooks.heartbeatInterval.count()) : -1;
    pollfd listening{static_cast<int>(BIO_get_fd(acceptBio, nullptr)), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&listening, 1, timeout);
        if (ready > 0) return (listening.revents & (POLLERR | POLLNVAL)) == 0;
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && hooks.heartbeat) hooks.heartbeat();
    }
}

int cOpensslServer::acceptNext() {
    const int listening = acceptBio != nullptr ? static_cast<int>(BIO_get_fd(acceptBio, nullptr)) : -1;
    if (listening < 0) return -1;
    while (waitForConnection()) {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            endShortage();
            return fd;
        }
        const int error = errno;
        if (isShortage(error)) {
            waitForResources(error);
        } else if (!isPeerFailure(error)) {
            return -1;
        }
    }
    return -1;
}

// The system lacks descriptors or memory for the connection waiting in the backlog. It stays
// there, and so does the listening socket: the next try takes it as soon as a session ends.
void cOpensslServer::waitForResources(int error) {
    if (!inShortage) {
        inShortage = true;
        noteShortage(error);
    }
    std::this_thread::sleep_for(shortageRetry);
}

// While descriptors are short, each one that a session frees is taken by the next connection and
// the accept after it fails again, a shortage and its end every few milliseconds. Only the first
// of a minute is logged (with its end), and the next logged one counts those left out.
void cOpensslServer::noteShortage(int error) {
    const auto now = std::chrono::steady_clock::now();
    shortageLogged = !shortageEverLogged || now - lastShortageLog >= shortageLogInterval;
    if (!shortageLogged) {
        ++unloggedShortages;
        return;
    }
    const std::string leftOut =
        unloggedShortages == 0 ? std::string()
                               : " (" + std::to_string(unloggedShortages) + " more times since this was last logged)";
    log->write(std::string("[WARNING] Cannot accept a connection: ") + std::strerror(error) + "; trying again every " +
                   std::to_string(shortageRetry.count()) + " ms" + leftOut + ".",
               ipAddress);
    shortageEverLogged = true;
    lastShortageLog = now;
    unloggedShortages = 0;
}

void cOpensslServer::endShortage() {
    if (!inShortage) return;
    inShortage = false;
    if (shortageLogged) log->write("[INFO] Accepting connections again.", ipAddress);
}

bool cOpensslServer::isShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

int cOpensslServer::listenBacklog() {
    static const int backlog = [] {
        int value = 0;
        std::ifstream limit("/proc/sys/net/core/somaxconn");
        return limit >> value && value > 0 ? value : SOMAXCONN;
    }();
    return backlog;
}

// A connection that failed before it was taken, such as one reset between poll and accept, or a
// signal: the listening socket is fine.
bool cOpensslServer::isPeerFailure(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
            return true;
        default:
            return false;
    }
}

void cOpensslServer::startSession(int fd) { startAdmittedSession(fd, nullptr); }

void cOpensslServer::startAdmittedSession(int fd, SSL_CTX* tls) {
    // Reset while it waited in the backlog: no peer is left to refuse, count or log.
    if (!hasPeer(fd)) {
        ::close(fd);
        return;
    }
    std::string clientAddress = getIpAddressFromSocket(fd, *log);
    std::optional<st_Address> peer = admitPeer(clientAddress);
    if (!peer) {
        ::close(fd); // before anything is read
        return;
    }
    {
        std::lock_guard<std::mutex> guard(socketsMutex);
        sockets.push_back(fd);
        peers[fd] = st_Peer{*peer, false};
    }
    adoptSession(fd, tls, std::move(clientAddress), std::string());
}

// The session's steps run on the session loop's threads, so that the accept loop is free for the
// next connection at once. Its socket is closed only after it is no longer registered, so that a
// disconnect never shuts down a socket number that was reused meanwhile.
void cOpensslServer::adoptSession(int fd, SSL_CTX* tls, std::string clientAddress, std::string received) {
    SSL* ssl = tls != nullptr ? SSL_new(tls) : nullptr;
    if (tls != nullptr && ssl == nullptr) {
        metrics().countRefused(eRefusedReason::setupFailed);
        log->write("[ERROR] Couldn't set up the accepted connection.", clientAddress);
        removeSocket(fd);
        ::close(fd);
        return;
    }
    auto connection =
        ssl != nullptr ? std::make_shared<cClientConnection>(fd, ssl) : std::make_shared<cClientConnection>(fd);
    const std::shared_ptr<cLoopTask> session =
        newSession(*this, std::move(connection), clientAddress, std::move(received));
    if (cSessionLoop::instance().adopt(session)) return;
    log->write("[ERROR] Couldn't start a session thread.", clientAddress);
    removeSocket(fd);
    metrics().countRefused(eRefusedReason::setupFailed);
}

void cOpensslServer::addSocket(int socket) {
    std::lock_guard<std::mutex> guard(socketsMutex);
    sockets.push_back(socket);
}

void cOpensslServer::removeSocket(int socket) {
    std::lock_guard<std::mutex> guard(socketsMutex);
    auto found = std::find(sockets.begin(), sockets.end(), socket);
    if (found != sockets.end()) sockets.erase(found);
    auto peer = peers.find(socket);
    if (peer == peers.end()) return;
    admission.release(peer->second.address);
    peers.erase(peer);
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
    log->write("Server is set up and waiting for connection", ipAddress);
    if (!bound) return false;
    if (hooks.listening) hooks.listening();
    for (;;) {
        const int fd = acceptNext();
        if (fd < 0) return false;
        startSession(fd);
        if (shouldStop.exchange(false)) return true;
    }
}
