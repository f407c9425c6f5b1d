#include "cOpensslServer.h"

#include "KeepAlive.h"
#include "Metrics.h"
#include "SocketAddress.h"
#include "cLogBudget.h"
#include "cSessionPool.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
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
      admission(ph) {
    if (std::optional<st_Address> address = parseAddress(ipAddress)) listenAddresses = {*address};
}

// The TLS port's accept thread calls into this object, so it stops first.
cOpensslServer::~cOpensslServer() {
    tlsListener.reset();
    if (nextEndpoint) closeSockets(nextEndpoint->sockets);
    closeSockets(listening);
}

namespace {

const char* const takenOrNoPort = "another program may use it, or it is no port";

} // namespace

cOpensslServer::st_PlannedEndpoint cOpensslServer::takePlannedEndpoint() {
    std::lock_guard<std::mutex> guard(fieldsMutex);
    std::optional<st_PlannedEndpoint> planned = std::move(nextEndpoint);
    nextEndpoint.reset();
    if (planned && planned->port == port && planned->addresses == listenAddresses) return std::move(*planned);
    if (planned) closeSockets(planned->sockets);
    return st_PlannedEndpoint{port, listenAddresses, {}, listenTargets(listenAddresses)};
}

void cOpensslServer::initServer() {
    st_PlannedEndpoint planned = takePlannedEndpoint();
    closeSockets(listening);
    listening = std::move(planned.sockets);
    const std::optional<uint16_t> number = listenPortOf(planned.port);
    std::string reason;
    std::vector<int> rest =
        number ? listenOnAll(planned.deferred, *number, listenBacklog(), reason) : std::vector<int>();
    if (!number || rest.size() < planned.deferred.size()) {
        // "In use" also comes from a port that an earlier run of this server still holds.
        endpointFailure = number && errno != EADDRINUSE ? reason : takenOrNoPort;
        closeSockets(listening);
    }
    listening.insert(listening.end(), rest.begin(), rest.end());
    bound = !listening.empty();
    std::lock_guard<std::mutex> guard(fieldsMutex);
    boundEndpoint = bound ? st_BoundEndpoint{planned.port, listenTargets(planned.addresses)} : st_BoundEndpoint{};
}

void cOpensslServer::deinitServer() {
    closeSockets(listening);
    bound = false;
    std::lock_guard<std::mutex> guard(fieldsMutex);
    boundEndpoint = st_BoundEndpoint{};
}

void cOpensslServer::setListenAddresses(std::vector<st_Address> addresses) {
    std::lock_guard<std::mutex> guard(fieldsMutex);
    listenAddresses = std::move(addresses);
}

std::vector<st_Address> cOpensslServer::getListenAddresses() const {
    std::lock_guard<std::mutex> guard(fieldsMutex);
    return listenAddresses;
}

bool cOpensslServer::heldByBoundEndpoint(const st_ListenTarget& target, const std::string& onPort) const {
    std::lock_guard<std::mutex> guard(fieldsMutex);
    return boundEndpoint.port == onPort &&
           std::any_of(boundEndpoint.targets.begin(), boundEndpoint.targets.end(),
                       [&target](const st_ListenTarget& held) { return overlaps(held, target); });
}

bool cOpensslServer::openBeside(st_PlannedEndpoint& planned, uint16_t number, std::string& error) {
    for (const st_ListenTarget& target : listenTargets(planned.addresses)) {
        const int socket = listenOn(target, number, listenBacklog(), error);
        if (socket >= 0) {
            planned.sockets.push_back(socket);
        } else if (errno == EADDRINUSE && heldByBoundEndpoint(target, planned.port)) {
            planned.deferred.push_back(target);
        } else {
            closeSockets(planned.sockets);
            return false;
        }
    }
    return true;
}

bool cOpensslServer::moveEndpoint(const std::vector<st_Address>& addresses, const std::string& newPort,
                                  std::string& error) {
    st_PlannedEndpoint planned{newPort, addresses, {}, {}};
    const std::optional<uint16_t> number = listenPortOf(newPort);
    if (!number) error = "no port";
    const bool opened = number && openBeside(planned, *number, error);
    if (!opened && bound) return false;
    std::lock_guard<std::mutex> guard(fieldsMutex);
    if (nextEndpoint) closeSockets(nextEndpoint->sockets);
    nextEndpoint.reset();
    if (opened) nextEndpoint = std::move(planned);
    port = newPort;
    listenAddresses = addresses;
    return true;
}

int cOpensslServer::waitForConnection() {
    if (listening.empty()) return -1;
    if (hooks.heartbeat) hooks.heartbeat();
    const int timeout = hooks.heartbeatInterval.count() > 0 ? static_cast<int>(hooks.heartbeatInterval.count()) : -1;
    std::vector<pollfd> waiting;
    for (int socket : listening) waiting.push_back(pollfd{socket, POLLIN, 0});
    for (;;) {
        const int ready = ::poll(waiting.data(), waiting.size(), timeout);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready == 0 && hooks.heartbeat) hooks.heartbeat();
        if (ready <= 0) continue;
        // Taken in turn, so that a busy address cannot starve the others.
        for (std::size_t step = 0; step < waiting.size(); ++step) {
            const std::size_t at = (nextListening + step) % waiting.size();
            if ((waiting[at].revents & (POLLERR | POLLNVAL)) != 0) return -1;
            if ((waiting[at].revents & POLLIN) == 0) continue;
            nextListening = at + 1;
            return waiting[at].fd;
        }
    }
}

int cOpensslServer::acceptNext() {
    for (int ready; (ready = waitForConnection()) >= 0;) {
        const int fd = ::accept4(ready, nullptr, nullptr, SOCK_CLOEXEC);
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

namespace {

// The chain of a plain-port connection; null (and the socket closed) when it cannot be made.
std::shared_ptr<cClientConnection> plainConnection(int fd) {
    BIO* socketBio = BIO_new_socket(fd, BIO_CLOSE);
    BIO* bufferBio = BIO_new(BIO_f_buffer());
    if (socketBio != nullptr && bufferBio != nullptr)
        return std::make_shared<cClientConnection>(BIO_push(bufferBio, socketBio), fd);
    if (socketBio == nullptr) ::close(fd);
    BIO_free_all(socketBio);
    BIO_free(bufferBio);
    return nullptr;
}

// A TLS-port connection, before its handshake; null (and the socket closed) when it cannot be made.
std::shared_ptr<cClientConnection> tlsConnection(int fd, SSL_CTX* context) {
    SSL* ssl = SSL_new(context);
    if (ssl != nullptr) return std::make_shared<cClientConnection>(fd, ssl);
    ::close(fd);
    return nullptr;
}

} // namespace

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
    // The session holds the port's context itself: a reload may close the port meanwhile.
    if (tls != nullptr) SSL_CTX_up_ref(tls);
    // Everything else happens on the session's thread, so that the accept loop is free for the
    // next connection at once and a session's memory is made and freed by one thread.
    if (cSessionPool::instance().start([this, fd, tls, clientAddress] { runSession(fd, tls, clientAddress); })) return;
    SSL_CTX_free(tls);
    log->write("[ERROR] Couldn't start a session thread.", clientAddress);
    removeSocket(fd);
    ::close(fd);
    metrics().countRefused(eRefusedReason::setupFailed);
}

void cOpensslServer::runSession(int fd, SSL_CTX* tls, std::string clientAddress) {
    if (!enableKeepAlive(fd)) log->write("[WARNING] Couldn't turn TCP keep-alive on.", clientAddress);
    std::shared_ptr<cClientConnection> connection = tls != nullptr ? tlsConnection(fd, tls) : plainConnection(fd);
    SSL_CTX_free(tls);
    if (!connection) {
        metrics().countRefused(eRefusedReason::setupFailed);
        log->write("[ERROR] Couldn't set up the accepted connection.", clientAddress);
        removeSocket(fd);
        return;
    }
    if (takeSharedLogBudget(*log, clientAddress)) log->write("[INFO] New thread created.", clientAddress);
    communicate(this, std::move(connection), std::move(clientAddress));
    // The thread's next session starts without this one's TLS state, such as its error queue; and
    // an idle thread holds none that the library would free at exit under its feet.
    OPENSSL_thread_stop();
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
