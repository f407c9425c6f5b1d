/*
 * Holds the plain port's endpoint, the registry of client sockets, and settings that sessions read
 * while the configuration changes. A move opens its sockets beside the running endpoint and parks
 * them in nextEndpoint. The next initServer takes them over, opens what had to wait for the old
 * sockets to close, and sets bound, without which accept returns at once. Settings are handed out
 * as copies under fieldsMutex, the registry has socketsMutex.
 */
#include "cOpensslServer.h"

#include "ListenShares.h"
#include "Metrics.h"
#include "cIntakeLoops.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace telvina {

std::atomic<bool> shouldStop{false};

// Members are initialised in the order of their declaration: log reads provider, and shortage
// reads log and ipAddress, so the declarations must keep that order. The provider must not be
// null.
cOpensslServer::cOpensslServer(std::shared_ptr<cProvider> p, cPhoneRegistry* ph, std::string ip, std::string pt)
    : loopCount(acceptLoopCount()),
      provider(std::move(p)),
      log(provider->logWriter()),
      phone(ph),
      ipAddress(std::move(ip)),
      port(std::move(pt)),
      admission(ph),
      shortage(log, ipAddress) {
    // An address that does not parse leaves the list empty, which means listening on every
    // address.
    if (std::optional<st_Address> address = parseAddress(ipAddress)) listenAddresses = {*address};
}

// The TLS port's accept thread calls into this object, so it stops first.
cOpensslServer::~cOpensslServer() {
    tlsListener.reset();
    // Sockets of a move that no initServer took over still belong to this object.
    if (nextEndpoint) closeSockets(nextEndpoint->sockets);
    closeSockets(listening);
}

namespace {

const char* const takenOrNoPort = "another program may use it, or it is no port";
const char* const notAPort = "not a port number";

} // namespace

cOpensslServer::st_PlannedEndpoint cOpensslServer::takePlannedEndpoint() {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    std::optional<st_PlannedEndpoint> planned = std::move(nextEndpoint);
    // Moving out of an optional leaves it engaged, so without the reset a later call would find a
    // hollow plan.
    nextEndpoint.reset();
    // A setPort or setListenAddresses after the move makes the plan stale; its sockets are then
    // closed and every target is opened afresh.
    if (planned && planned->port == port && planned->addresses == listenAddresses) return std::move(*planned);
    if (planned) closeSockets(planned->sockets);
    return st_PlannedEndpoint{port, listenAddresses, {}, listenTargets(listenAddresses)};
}

void cOpensslServer::initServer() {
    st_PlannedEndpoint planned = takePlannedEndpoint();
    // The old sockets must close before the deferred targets are opened, since those overlap them
    // on the same port.
    closeSockets(listening);
    listening = std::move(planned.sockets);
    const std::optional<uint16_t> number = listenPortOf(planned.port);
    std::string problem = number ? std::string() : notAPort;
    std::vector<int> rest =
        number ? listenOnAll(planned.deferred, *number, listenBacklog(), problem) : std::vector<int>();
    // Sockets taken over were already multiplied by openBeside, so only rest is shared here. With
    // 4 loops and two targets, one of them deferred, 4 sockets are taken over, rest grows from 1
    // to 4, and listening ends with 8. If a deferred target fails, the sockets taken over are
    // closed too.
    if (!number || rest.size() < planned.deferred.size() || !shareAmongLoops(rest, problem)) closeSockets(listening);
    listening.insert(listening.end(), rest.begin(), rest.end());
    bound = !listening.empty();
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    boundEndpoint = bound ? st_BoundEndpoint{planned.port, listenTargets(planned.addresses)} : st_BoundEndpoint{};
    listenProblem = problem;
}

std::string cOpensslServer::listenFailure() const {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    // "In use" also comes from a port that an earlier run of this server still holds.
    if (listenProblem == std::strerror(EADDRINUSE) || listenProblem == notAPort) return takenOrNoPort;
    return listenProblem;
}

// Leaves nextEndpoint alone, so a planned move outlives the close and is there for the next
// initServer.
void cOpensslServer::deinitServer() {
    closeSockets(listening);
    bound = false;
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    boundEndpoint = st_BoundEndpoint{};
}

void cOpensslServer::setListenAddresses(std::vector<st_Address> addresses) {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    listenAddresses = std::move(addresses);
}

std::vector<st_Address> cOpensslServer::getListenAddresses() const {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    return listenAddresses;
}

// False while nothing is bound, because boundEndpoint then has no targets.
bool cOpensslServer::heldByBoundEndpoint(const st_ListenTarget& target, const std::string& onPort) const {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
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
    return shareAmongLoops(planned.sockets, error);
}

bool cOpensslServer::shareAmongLoops(std::vector<int>& sockets, std::string& reason) const {
    return telvina::shareAmongLoops(sockets, loopCount, listenBacklog(), reason);
}

bool cOpensslServer::moveEndpoint(const std::vector<st_Address>& addresses, const std::string& newPort,
                                  std::string& error) {
    st_PlannedEndpoint planned{newPort, addresses, {}, {}};
    const std::optional<uint16_t> number = listenPortOf(newPort);
    if (!number) error = "no port";
    const bool opened = number && openBeside(planned, *number, error);
    if (!opened && bound) return false;
    // Locked only now because openBeside reaches heldByBoundEndpoint, which takes fieldsMutex
    // itself.
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    // A second move before initServer replaces the first, whose sockets nobody else would close.
    if (nextEndpoint) closeSockets(nextEndpoint->sockets);
    nextEndpoint.reset();
    if (opened) nextEndpoint = std::move(planned);
    port = newPort;
    listenAddresses = addresses;
    return true;
}

int cOpensslServer::listenBacklog() {
    // An unreadable file or a value of 0 or less gives SOMAXCONN; the initialiser runs once even
    // when threads race to it.
    static const int backlog = [] {
        int value = 0;
        std::ifstream limit("/proc/sys/net/core/somaxconn");
        return limit >> value && value > 0 ? value : SOMAXCONN;
    }();
    return backlog;
}

void cOpensslServer::addSocket(int socket) {
    std::lock_guard<cBriefMutex> guard(socketsMutex);
    sockets.insert(socket);
}

void cOpensslServer::removeSocket(int socket) {
    std::lock_guard<cBriefMutex> guard(socketsMutex);
    sockets.erase(socket);
    auto peer = peers.find(socket);
    // The admission count is given back only along with the peers entry, so a repeated call cannot
    // release an address twice.
    if (peer == peers.end()) return;
    admission.release(peer->second.address);
    peers.erase(peer);
}

void cOpensslServer::disconnectClients() {
    std::lock_guard<cBriefMutex> guard(socketsMutex);
    for (int socket : sockets) {
        if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    }
    // peers stays filled, because removeSocket needs the entry to release the address when each
    // session ends.
    sockets.clear();
}

// The returned pointer keeps a provider alive for its caller even after setProvider has replaced
// it.
std::shared_ptr<cProvider> cOpensslServer::getProvider() const {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    return provider;
}

void cOpensslServer::setProvider(std::shared_ptr<cProvider> newProvider) {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    provider = std::move(newProvider);
}

std::string cOpensslServer::getPort() const {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    return port;
}

// Does not touch the open sockets; the new port counts from the next initServer.
void cOpensslServer::setPort(std::string newPort) {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    port = std::move(newPort);
}

// A snapshot: once the lock is released, a session may remove and close any of these sockets.
std::vector<int> cOpensslServer::getSockets() const {
    std::lock_guard<cBriefMutex> guard(socketsMutex);
    return std::vector<int>(sockets.begin(), sockets.end());
}

st_SessionLimits cOpensslServer::getSessionLimits() const {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    return limits;
}

void cOpensslServer::setSessionLimits(const st_SessionLimits& newLimits) {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    limits = newLimits;
}

bool cOpensslServerNoSsl::accept() {
    log->write("Server is set up and waiting for connection", ipAddress);
    if (!bound) return false;
    if (hooks.listening) hooks.listening();
    if (hooks.heartbeat) hooks.heartbeat();
    const std::chrono::milliseconds beat = hooks.heartbeatInterval;
    // Being local, loops is destroyed before accept returns, and so before the main thread can
    // close the listening sockets.
    cIntakeLoops loops(*this, st_IntakePort{listening, loopCount, nullptr}, beat);
    for (;;) {
        const cIntakeLoops::eEnd end = loops.waitFor(beat);
        if (end != cIntakeLoops::eEnd::none) return end == cIntakeLoops::eEnd::restart;
        // A loop that does not come round (stuck in a session it runs) stops the watchdog's pings.
        if (hooks.heartbeat && loops.alive(2 * beat)) hooks.heartbeat();
    }
}

} // namespace telvina
