/*
 * Opens the plain port's listening sockets, serves them through cIntakeLoops and moves them to
 * another port or address while the old ones still listen. initServer must come before accept,
 * which blocks until a restart request or a failed socket. moveEndpoint opens what it can ahead
 * and parks it in nextEndpoint; the next initServer takes it up and opens the rest. fieldsMutex
 * covers the endpoint fields shared between threads, but not listening, which initServer and
 * deinitServer change while no loops run.
 */
#include "cListener.h"

#include "ListenShares.h"
#include "OsProcess.h"
#include "cIntakeLoops.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace telvina {

cListener::cListener(cServices& served, std::string pt)
    : services(served), loopCount(acceptLoopCount()), port(std::move(pt)), shortage(served.log, served.logAddress) {
    if (std::optional<st_Address> address = parseAddress(services.logAddress)) listenAddresses = {*address};
}

cListener::~cListener() {
    if (nextEndpoint) closeSockets(nextEndpoint->sockets);
    closeSockets(listening);
}

namespace {

const char* const takenOrNoPort = "another program may use it, or it is no port";
const char* const notAPort = "not a port number";

} // namespace

// Hands over the sockets moveEndpoint opened, provided port and addresses are still the ones
// wanted. After a later setListenAddresses, for instance, the plan no longer matches: its sockets
// are closed and every target is returned as deferred, for initServer to open.
cListener::st_PlannedEndpoint cListener::takePlannedEndpoint() {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    std::optional<st_PlannedEndpoint> planned = std::move(nextEndpoint);
    // A moved-from optional still holds a value, so without the reset the destructor would treat
    // the plan as pending.
    nextEndpoint.reset();
    if (planned && planned->port == port && planned->addresses == listenAddresses) return std::move(*planned);
    if (planned) closeSockets(planned->sockets);
    return st_PlannedEndpoint{port, listenAddresses, {}, listenTargets(listenAddresses)};
}

// The restart that was asked is done with before the endpoint is taken: a move of the endpoint that
// asked it has set the endpoint by then.
void cListener::initServer() {
    restartEvent.drain();
    st_PlannedEndpoint planned = takePlannedEndpoint();
    // The old sockets go first because the deferred targets are those they may still occupy; the
    // ones opened ahead are already listening.
    closeSockets(listening);
    listening = std::move(planned.sockets);
    const std::optional<uint16_t> number = listenPortOf(planned.port);
    std::string problem = number ? std::string() : notAPort;
    std::vector<int> rest =
        number ? listenOnAll(planned.deferred, *number, listenBacklog(), problem) : std::vector<int>();
    if (!number || rest.size() < planned.deferred.size() || !shareAmongLoops(rest, problem)) closeSockets(listening);
    listening.insert(listening.end(), rest.begin(), rest.end());
    bound = !listening.empty();
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    // An empty endpoint when nothing is bound keeps heldByBoundEndpoint from matching a port that
    // is no longer held.
    boundEndpoint = bound ? st_BoundEndpoint{planned.port, listenTargets(planned.addresses)} : st_BoundEndpoint{};
    listenProblem = problem;
}

std::string cListener::listenFailure() const {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    // "In use" also comes from a port that an earlier run of this server still holds.
    if (listenProblem == std::strerror(EADDRINUSE) || listenProblem == notAPort) return takenOrNoPort;
    return listenProblem;
}

void cListener::deinitServer() {
    closeSockets(listening);
    bound = false;
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    boundEndpoint = st_BoundEndpoint{};
}

// True asks for another initServer, false means that nothing is bound or a listening socket
// failed. The loops are a local, so they are stopped and joined before this returns and the
// sockets may then be closed.
bool cListener::accept() {
    services.log->write("Server is set up and waiting for connection", services.logAddress);
    if (!bound) return false;
    if (hooks.listening) hooks.listening();
    if (hooks.heartbeat) hooks.heartbeat();
    const std::chrono::milliseconds beat = hooks.heartbeatInterval;
    cIntakeLoops loops(services, st_IntakePort{listening, loopCount, nullptr, &shortage, restartEvent.fd()}, beat);
    for (;;) {
        // A beat of 0 waits without limit, so the heartbeat hook then runs only once, above. With
        // a beat of 10 s, a loop whose last round is over 20 s old holds it back.
        const cIntakeLoops::eEnd end = loops.waitFor(beat);
        if (end != cIntakeLoops::eEnd::none) return end == cIntakeLoops::eEnd::restart;
        // A loop that does not come round (stuck in a session it runs) stops the watchdog's pings.
        if (hooks.heartbeat && loops.alive(2 * beat)) hooks.heartbeat();
    }
}

// The descriptor stays readable until initServer drains it, so a request made before accept starts
// ends that accept at once.
void cListener::restart() { restartEvent.wake(); }

void cListener::setListenAddresses(std::vector<st_Address> addresses) {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    listenAddresses = std::move(addresses);
}

std::vector<st_Address> cListener::getListenAddresses() const {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    return listenAddresses;
}

bool cListener::heldByBoundEndpoint(const st_ListenTarget& target, const std::string& onPort) const {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    return boundEndpoint.port == onPort &&
           std::any_of(boundEndpoint.targets.begin(), boundEndpoint.targets.end(),
                       [&target](const st_ListenTarget& held) { return overlaps(held, target); });
}

bool cListener::openBeside(st_PlannedEndpoint& planned, uint16_t number, std::string& error) {
    for (const st_ListenTarget& target : listenTargets(planned.addresses)) {
        const int socket = listenOn(target, number, listenBacklog(), error);
        if (socket >= 0) {
            // Our own socket is in the way, as when an address is added on the same port: the
            // target waits until initServer has closed it. Another program's socket fails the move
            // instead.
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

bool cListener::shareAmongLoops(std::vector<int>& sockets, std::string& reason) const {
    return telvina::shareAmongLoops(sockets, loopCount, listenBacklog(), reason);
}

bool cListener::moveEndpoint(const std::vector<st_Address>& addresses, const std::string& newPort, std::string& error) {
    st_PlannedEndpoint planned{newPort, addresses, {}, {}};
    const std::optional<uint16_t> number = listenPortOf(newPort);
    if (!number) error = "no port";
    const bool opened = number && openBeside(planned, *number, error);
    // While bound, a failed move changes nothing. Unbound there is nothing to lose, so the new
    // endpoint is recorded even though it did not open, and the next initServer tries it afresh.
    if (!opened && bound) return false;
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    // An earlier move that no initServer has taken up yet still owns open sockets.
    if (nextEndpoint) closeSockets(nextEndpoint->sockets);
    nextEndpoint.reset();
    if (opened) nextEndpoint = std::move(planned);
    port = newPort;
    listenAddresses = addresses;
    return true;
}

int cListener::listenBacklog() { return os::listenBacklogLimit(); }

std::string cListener::getPort() const {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    return port;
}

st_ListenerState cListener::state() const {
    std::lock_guard<cBriefMutex> guard(fieldsMutex);
    const bool listens = bound.load();
    return {port, "plain", listens, listens ? std::string() : listenProblem, std::nullopt};
}

} // namespace telvina
