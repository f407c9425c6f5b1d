#include "cIntakeLoops.h"

#include "HttpFraming.h"
#include "ListenShares.h"
#include "OsSockets.h"
#include "SessionStart.h"
#include "cAcceptShortage.h"
#include "cPoller.h"
#include "cServices.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace telvina {

namespace {

using Clock = cIntakeLoops::Clock;

// What a loop reads of a connection's start at most: room for a phone's report many times over, and
// for the longest request line a session takes (8 KiB) with its headers; a start that fills it
// without telling what it is goes on as a session.
constexpr std::size_t firstBytes = 16 * 1024;
// Connections taken from one listening socket before the loop looks at the others' and its own.
constexpr int acceptBatch = 64;
constexpr std::size_t eventBatch = 64;

// Milliseconds from now until when, rounded up so that a wait never ends just before it.
int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(left, 1 << 30));
}

} // namespace

class cIntakeLoops::cLoop {
public:
    cLoop(cIntakeLoops& owner, const std::vector<int>& sockets);
    cLoop(const cLoop&) = delete;
    cLoop& operator=(const cLoop&) = delete;

    bool ready() const { return poller != nullptr; }
    void run();
    Clock::time_point lastRound() const { return Clock::time_point(Clock::duration(round.load())); }

private:
    struct st_Listening {
        int fd;
        bool resting = false; // not watched until restsUntil
        Clock::time_point restsUntil{};
    };
    struct st_Held;
    using Held = std::list<st_Held>;
    struct st_Held {
        std::shared_ptr<cClientConnection> connection;
        std::string clientAddress;
        std::string received;   // what the peer has sent so far
        bool watched = false;   // known to the poller
        bool wantWrite = false; // the handshake waits to write
        Held::iterator self;
    };

    void dispatch(const cPoller::st_Ready& event);
    void acceptFrom(st_Listening& socket);
    void acceptFailed(st_Listening& socket, int error);
    // Watches socket for the next connection; true when the poller took it.
    bool watchListening(const st_Listening& socket);
    void rest(st_Listening& socket, std::chrono::milliseconds pause);
    void wake(Clock::time_point now);
    void take(int fd, std::string clientAddress);
    // The connection of an admitted socket; null (the socket unregistered and closed) on failure.
    std::shared_ptr<cClientConnection> connectionOf(int fd, const std::string& clientAddress);
    // Looks at what the connection has sent, after a wake-up (hungUp: the peer sends no more);
    // true when it has left the loop.
    bool look(Held::iterator entry, bool hungUp);
    // Reads what has come into entry's received, up to firstBytes in all; false when the peer has
    // ended (or the connection failed) after what it sent.
    bool readArrived(st_Held& entry);
    void watch(Held::iterator entry);
    void serveHere(Held::iterator entry);
    void handOver(Held::iterator entry);
    // The connection of entry, which leaves the loop, with its peer's address and what it sent.
    std::shared_ptr<cClientConnection> release(Held::iterator entry, std::string& clientAddress, std::string& received);
    void expire(Clock::time_point now);
    std::optional<std::chrono::milliseconds> timeout(Clock::time_point now) const;
    bool plainPort() const { return !owner.port.tlsContext; }
    std::size_t restartToken() const { return listening.size() + 1; }

    cIntakeLoops& owner;
    std::unique_ptr<cPoller> poller;
    // A listening socket's token is its index; the stop descriptor's is the count of them, the
    // restart request's the one after.
    std::vector<st_Listening> listening;
    Held held; // in the order of their accepts, so the oldest is first
    std::vector<char> scratch;
    std::size_t maxPostBody = 0; // the session limit, read once a round
    bool stopped = false;
    std::atomic<Clock::rep> round;
};

cIntakeLoops::cLoop::cLoop(cIntakeLoops& loops, const std::vector<int>& sockets)
    : owner(loops), scratch(firstBytes), round(Clock::now().time_since_epoch().count()) {
    std::string error;
    poller = cPoller::create(error, cPoller::eUse::oneThread);
    bool added = poller != nullptr;
    listening.reserve(sockets.size());
    for (std::size_t at = 0; at < sockets.size() && added; ++at) {
        listening.push_back(st_Listening{sockets[at]});
        added = watchListening(listening.back());
    }
    // Neither is drained here: every loop's poller reports each once (the listener drains the
    // restart request before it listens again).
    added = added && poller->watch(owner.stop.fd(), cPoller::eWant::read, listening.size());
    if (added && owner.port.restartEvent >= 0)
        added = poller->watch(owner.port.restartEvent, cPoller::eWant::read, restartToken());
    if (added) return;
    poller.reset();
}

void cIntakeLoops::cLoop::run() {
    while (!stopped) {
        const Clock::time_point start = Clock::now();
        round.store(start.time_since_epoch().count(), std::memory_order_relaxed);
        maxPostBody = owner.services.sessionLimits().maxPostBody;
        cPoller::st_Ready events[eventBatch];
        const std::size_t count = poller->wait(events, eventBatch, timeout(start));
        for (std::size_t at = 0; at < count; ++at) dispatch(events[at]);
        const Clock::time_point now = Clock::now();
        wake(now);
        expire(now);
    }
    while (!held.empty()) handOver(held.begin());
}

void cIntakeLoops::cLoop::dispatch(const cPoller::st_Ready& event) {
    if (event.token == listening.size()) {
        stopped = true;
    } else if (event.token == restartToken()) {
        stopped = true;
        owner.end(eEnd::restart);
    } else if (event.token < listening.size()) {
        st_Listening& socket = listening[event.token];
        acceptFrom(socket);
        // Each watch is one report; a socket with connections left is reported again at once.
        if (!socket.resting && !watchListening(socket)) rest(socket, tlsRetryPause);
    } else {
        const Held::iterator entry = reinterpret_cast<st_Held*>(static_cast<std::uintptr_t>(event.token))->self;
        if (!look(entry, event.hungUp)) watch(entry);
    }
}

void cIntakeLoops::cLoop::acceptFrom(st_Listening& socket) {
    for (int taken = 0; taken < acceptBatch; ++taken) {
        const int fd = os::acceptConnection(socket.fd);
        if (fd < 0) {
            acceptFailed(socket, errno);
            return;
        }
        if (plainPort()) owner.port.shortage->end();
        if (std::optional<std::string> address = owner.services.registry.admitAccepted(fd))
            take(fd, std::move(*address));
    }
}

void cIntakeLoops::cLoop::acceptFailed(st_Listening& socket, int error) {
    if (os::isPeerAcceptFailure(error)) return;
    if (plainPort() && cAcceptShortage::isShortage(error)) {
        owner.port.shortage->note(error);
        rest(socket, cAcceptShortage::retry);
        return;
    }
    if (plainPort()) owner.end(eEnd::failed);
    rest(socket, tlsRetryPause);
}

bool cIntakeLoops::cLoop::watchListening(const st_Listening& socket) {
    const auto token = static_cast<std::uint64_t>(&socket - listening.data());
    return poller->watch(socket.fd, cPoller::eWant::read, token);
}

// The socket is not watched again until the pause is over.
void cIntakeLoops::cLoop::rest(st_Listening& socket, std::chrono::milliseconds pause) {
    socket.resting = true;
    socket.restsUntil = Clock::now() + pause;
}

void cIntakeLoops::cLoop::wake(Clock::time_point now) {
    for (st_Listening& socket : listening) {
        if (!socket.resting || socket.restsUntil > now) continue;
        socket.resting = false;
        if (!watchListening(socket)) rest(socket, tlsRetryPause);
    }
}

void cIntakeLoops::cLoop::take(int fd, std::string clientAddress) {
    std::shared_ptr<cClientConnection> connection = connectionOf(fd, clientAddress);
    if (!connection) return;
    held.push_back(st_Held{std::move(connection), std::move(clientAddress), std::string(), false, false, {}});
    const Held::iterator entry = std::prev(held.end());
    entry->self = entry;
    // What came with the connection is often there at once.
    if (!look(entry, false)) watch(entry);
}

std::shared_ptr<cClientConnection> cIntakeLoops::cLoop::connectionOf(int fd, const std::string& clientAddress) {
    if (plainPort()) return std::make_shared<cClientConnection>(fd);
    SSL_CTX* context = owner.port.tlsContext();
    SSL* ssl = context != nullptr ? SSL_new(context) : nullptr;
    SSL_CTX_free(context);
    if (ssl != nullptr) return std::make_shared<cClientConnection>(fd, ssl);
    owner.services.registry.setUpFailed(fd, clientAddress);
    return nullptr;
}

bool cIntakeLoops::cLoop::look(Held::iterator entry, bool hungUp) {
    cClientConnection& connection = *entry->connection;
    if (connection.isTls() && !connection.handshakeFinished()) {
        std::string reason;
        const cClientConnection::eIo step = connection.handshakeStep(reason);
        entry->wantWrite = step == cClientConnection::eIo::wantWrite;
        if (step == cClientConnection::eIo::wantRead || entry->wantWrite) return false;
        if (step == cClientConnection::eIo::ended) { // the session names the failure at once
            serveHere(entry);
            return true;
        }
    }
    const bool ended = !readArrived(*entry);
    connection.holdInput(entry->received.size());
    const eRequestStart start = requestStart(entry->received, maxPostBody);
    if (ended || start == eRequestStart::whole) {
        serveHere(entry);
    } else if (start == eRequestStart::other || entry->received.size() >= firstBytes) {
        handOver(entry);
    } else if (hungUp) {
        serveHere(entry); // nothing more will come: the session finds the end where the bytes stop
    } else {
        return false;
    }
    return true;
}

bool cIntakeLoops::cLoop::readArrived(st_Held& entry) {
    for (;;) {
        const std::size_t room = firstBytes - entry.received.size();
        if (room == 0) return true;
        std::size_t got = 0;
        const cClientConnection::eIo read = entry.connection->readSome(scratch.data(), room, got);
        if (read == cClientConnection::eIo::ended) return false;
        if (read != cClientConnection::eIo::done) return true; // nothing more now
        entry.received.append(scratch.data(), got);
        // A plain socket that gave less than asked holds nothing more now; a TLS connection may
        // hold decrypted bytes that its socket no longer shows.
        if (!entry.connection->isTls() && got < room) return true;
    }
}

void cIntakeLoops::cLoop::watch(Held::iterator entry) {
    const cPoller::eWant want = entry->wantWrite ? cPoller::eWant::readOrWrite : cPoller::eWant::read;
    const auto token = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&*entry));
    if (poller->watch(entry->connection->socket(), want, token)) {
        entry->watched = true;
        return;
    }
    handOver(entry); // a session thread waits without the loop's poller
}

void cIntakeLoops::cLoop::serveHere(Held::iterator entry) {
    std::string clientAddress, received;
    std::shared_ptr<cClientConnection> connection = release(entry, clientAddress, received);
    telvina::serveHere(owner.services, std::move(connection), std::move(clientAddress), std::move(received));
}

void cIntakeLoops::cLoop::handOver(Held::iterator entry) {
    // A connection that the loop still waits for must not wake it once it has gone.
    if (entry->watched) poller->forget(entry->connection->socket());
    std::string clientAddress, received;
    std::shared_ptr<cClientConnection> connection = release(entry, clientAddress, received);
    telvina::handOver(owner.services, std::move(connection), std::move(clientAddress), std::move(received));
}

std::shared_ptr<cClientConnection> cIntakeLoops::cLoop::release(Held::iterator entry, std::string& clientAddress,
                                                                std::string& received) {
    std::shared_ptr<cClientConnection> connection = std::move(entry->connection);
    clientAddress = std::move(entry->clientAddress);
    received = std::move(entry->received);
    held.erase(entry);
    return connection;
}

void cIntakeLoops::cLoop::expire(Clock::time_point now) {
    while (!held.empty() && now - held.front().connection->acceptedAt() >= intakeWait) handOver(held.begin());
}

std::optional<std::chrono::milliseconds> cIntakeLoops::cLoop::timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point when) { next = next ? std::min(*next, when) : when; };
    if (owner.beat.count() > 0) consider(now + owner.beat);
    if (!held.empty()) consider(held.front().connection->acceptedAt() + intakeWait);
    for (const st_Listening& socket : listening)
        if (socket.resting) consider(socket.restsUntil);
    if (!next) return std::nullopt;
    return std::chrono::milliseconds(millisecondsUntil(*next, now));
}

cIntakeLoops::cIntakeLoops(cServices& served, st_IntakePort intake, std::chrono::milliseconds interval)
    : services(served), port(std::move(intake)), beat(interval) {
    for (std::size_t at = 0; at < port.loops && stop.ready(); ++at) {
        auto loop = std::make_unique<cLoop>(*this, socketsOfLoop(port.sockets, at, port.loops));
        if (!loop->ready()) continue;
        try {
            threads.emplace_back(&cLoop::run, loop.get());
        } catch (const std::system_error&) {
            continue; // the loops that run take the port's connections
        }
        loops.push_back(std::move(loop));
    }
    if (loops.empty()) end(eEnd::failed);
}

cIntakeLoops::~cIntakeLoops() {
    if (stop.ready()) stop.wake();
    for (std::thread& thread : threads) thread.join();
    loops.clear();
}

cIntakeLoops::eEnd cIntakeLoops::waitFor(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(mutex);
    const auto over = [this] { return outcome != eEnd::none; };
    if (wait.count() > 0)
        ended.wait_for(guard, wait, over);
    else
        ended.wait(guard, over);
    return outcome;
}

bool cIntakeLoops::alive(std::chrono::milliseconds within) const {
    const Clock::time_point now = Clock::now();
    return std::all_of(loops.begin(), loops.end(),
                       [&](const std::unique_ptr<cLoop>& loop) { return now - loop->lastRound() <= within; });
}

void cIntakeLoops::end(eEnd why) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (outcome == eEnd::none) outcome = why;
    }
    ended.notify_all();
}

} // namespace telvina
