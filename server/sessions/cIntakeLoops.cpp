#include "cIntakeLoops.h"

#include "HttpFraming.h"
#include "ListenShares.h"
#include "cAcceptShortage.h"
#include "cOpensslServer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
constexpr int eventBatch = 64;
constexpr std::uint64_t stopTag = ~std::uint64_t{0};

// A connection that failed before it was taken, such as one reset between the wake-up and the
// accept, or a signal: the listening socket is fine.
bool isPeerFailure(int error) {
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
    ~cLoop();
    cLoop(const cLoop&) = delete;
    cLoop& operator=(const cLoop&) = delete;

    bool ready() const { return epoll >= 0; }
    void run();
    Clock::time_point lastRound() const { return Clock::time_point(Clock::duration(round.load())); }

private:
    struct st_Listening {
        int fd;
        bool resting = false; // taken out of the epoll set until restsUntil
        Clock::time_point restsUntil{};
    };
    struct st_Held;
    using Held = std::list<st_Held>;
    struct st_Held {
        std::shared_ptr<cClientConnection> connection;
        std::string clientAddress;
        std::string received;   // what the peer has sent so far
        bool watched = false;   // in the epoll set
        bool wantWrite = false; // the handshake waits to write
        Held::iterator self;
    };

    void dispatch(const epoll_event& event);
    void acceptFrom(st_Listening& socket);
    void acceptFailed(st_Listening& socket, int error);
    void rest(st_Listening& socket, std::chrono::milliseconds pause);
    void wake(Clock::time_point now);
    void take(int fd, std::string clientAddress);
    // The connection of an admitted socket; null (the socket unregistered and closed) on failure.
    std::shared_ptr<cClientConnection> connectionOf(int fd, const std::string& clientAddress);
    // Looks at what the connection has sent, after a wake-up with events; true when it has left
    // the loop.
    bool look(Held::iterator entry, std::uint32_t events);
    // Reads what has come into entry's received, up to firstBytes in all; false when the peer has
    // ended (or the connection failed) after what it sent.
    bool readArrived(st_Held& entry);
    void watch(Held::iterator entry);
    void serveHere(Held::iterator entry);
    void handOver(Held::iterator entry);
    // The connection of entry, which leaves the loop, with its peer's address and what it sent.
    std::shared_ptr<cClientConnection> release(Held::iterator entry, std::string& clientAddress, std::string& received);
    void expire(Clock::time_point now);
    int timeout(Clock::time_point now) const;
    bool plainPort() const { return !owner.port.tlsContext; }

    cIntakeLoops& owner;
    int epoll = -1;
    std::vector<st_Listening> listening;
    Held held; // in the order of their accepts, so the oldest is first
    std::vector<char> scratch;
    std::size_t maxPostBody = 0; // the session limit, read once a round
    bool stopped = false;
    std::atomic<Clock::rep> round;
};

cIntakeLoops::cLoop::cLoop(cIntakeLoops& loops, const std::vector<int>& sockets)
    : owner(loops), scratch(firstBytes), round(Clock::now().time_since_epoch().count()) {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return;
    epoll_event stop{EPOLLIN, {}};
    stop.data.u64 = stopTag;
    bool added = ::epoll_ctl(epoll, EPOLL_CTL_ADD, owner.stopEvent, &stop) == 0;
    for (std::size_t at = 0; at < sockets.size() && added; ++at) {
        listening.push_back(st_Listening{sockets[at]});
        epoll_event ready{EPOLLIN, {}};
        ready.data.u64 = at;
        added = ::epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[at], &ready) == 0;
    }
    if (added) return;
    ::close(epoll);
    epoll = -1;
}

cIntakeLoops::cLoop::~cLoop() {
    if (epoll >= 0) ::close(epoll);
}

void cIntakeLoops::cLoop::run() {
    while (!stopped) {
        const Clock::time_point start = Clock::now();
        round.store(start.time_since_epoch().count(), std::memory_order_relaxed);
        maxPostBody = owner.server.getSessionLimits().maxPostBody;
        epoll_event events[eventBatch];
        const int count = ::epoll_wait(epoll, events, eventBatch, timeout(start));
        if (count < 0 && errno != EINTR) break;
        for (int at = 0; at < count; ++at) dispatch(events[at]);
        const Clock::time_point now = Clock::now();
        wake(now);
        expire(now);
    }
    while (!held.empty()) handOver(held.begin());
}

void cIntakeLoops::cLoop::dispatch(const epoll_event& event) {
    if (event.data.u64 == stopTag) {
        stopped = true;
    } else if (event.data.u64 < listening.size()) {
        acceptFrom(listening[event.data.u64]);
    } else {
        const Held::iterator entry = static_cast<st_Held*>(event.data.ptr)->self;
        if (!look(entry, event.events)) watch(entry);
    }
}

void cIntakeLoops::cLoop::acceptFrom(st_Listening& socket) {
    for (int taken = 0; taken < acceptBatch; ++taken) {
        const int fd = ::accept4(socket.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            acceptFailed(socket, errno);
            return;
        }
        if (plainPort()) {
            owner.server.acceptShortage().end();
            // The watcher's restart request takes effect with a connection, which it makes itself.
            if (shouldStop.load(std::memory_order_relaxed) && shouldStop.exchange(false)) owner.end(eEnd::restart);
        }
        if (std::optional<std::string> address = owner.server.admitAccepted(fd)) take(fd, std::move(*address));
    }
}

void cIntakeLoops::cLoop::acceptFailed(st_Listening& socket, int error) {
    if (isPeerFailure(error)) return;
    if (plainPort() && cAcceptShortage::isShortage(error)) {
        owner.server.acceptShortage().note(error);
        rest(socket, cAcceptShortage::retry);
        return;
    }
    if (plainPort()) owner.end(eEnd::failed);
    rest(socket, tlsRetryPause);
}

void cIntakeLoops::cLoop::rest(st_Listening& socket, std::chrono::milliseconds pause) {
    epoll_event none{0, {}};
    none.data.u64 = static_cast<std::uint64_t>(&socket - listening.data());
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, socket.fd, &none);
    socket.resting = true;
    socket.restsUntil = Clock::now() + pause;
}

void cIntakeLoops::cLoop::wake(Clock::time_point now) {
    for (st_Listening& socket : listening) {
        if (!socket.resting || socket.restsUntil > now) continue;
        epoll_event ready{EPOLLIN, {}};
        ready.data.u64 = static_cast<std::uint64_t>(&socket - listening.data());
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, socket.fd, &ready);
        socket.resting = false;
    }
}

void cIntakeLoops::cLoop::take(int fd, std::string clientAddress) {
    std::shared_ptr<cClientConnection> connection = connectionOf(fd, clientAddress);
    if (!connection) return;
    held.push_back(st_Held{std::move(connection), std::move(clientAddress), std::string(), false, false, {}});
    const Held::iterator entry = std::prev(held.end());
    entry->self = entry;
    // What came with the connection is often there at once.
    if (!look(entry, 0)) watch(entry);
}

std::shared_ptr<cClientConnection> cIntakeLoops::cLoop::connectionOf(int fd, const std::string& clientAddress) {
    if (plainPort()) return std::make_shared<cClientConnection>(fd);
    SSL_CTX* context = owner.port.tlsContext();
    SSL* ssl = context != nullptr ? SSL_new(context) : nullptr;
    SSL_CTX_free(context);
    if (ssl != nullptr) return std::make_shared<cClientConnection>(fd, ssl);
    owner.server.setUpFailed(fd, clientAddress);
    return nullptr;
}

bool cIntakeLoops::cLoop::look(Held::iterator entry, std::uint32_t events) {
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
    } else if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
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
    epoll_event wanted{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (entry->wantWrite ? EPOLLOUT : 0u), {}};
    wanted.data.ptr = &*entry;
    if (::epoll_ctl(epoll, entry->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, entry->connection->socket(), &wanted) == 0) {
        entry->watched = true;
        return;
    }
    handOver(entry); // a session thread waits without the loop's epoll set
}

void cIntakeLoops::cLoop::serveHere(Held::iterator entry) {
    std::string clientAddress, received;
    std::shared_ptr<cClientConnection> connection = release(entry, clientAddress, received);
    owner.server.serveHere(std::move(connection), std::move(clientAddress), std::move(received));
}

void cIntakeLoops::cLoop::handOver(Held::iterator entry) {
    // A connection that the loop still waits for must not wake it once it has gone.
    if (entry->watched) ::epoll_ctl(epoll, EPOLL_CTL_DEL, entry->connection->socket(), nullptr);
    std::string clientAddress, received;
    std::shared_ptr<cClientConnection> connection = release(entry, clientAddress, received);
    owner.server.handOver(std::move(connection), std::move(clientAddress), std::move(received));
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

int cIntakeLoops::cLoop::timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point when) { next = next ? std::min(*next, when) : when; };
    if (owner.beat.count() > 0) consider(now + owner.beat);
    if (!held.empty()) consider(held.front().connection->acceptedAt() + intakeWait);
    for (const st_Listening& socket : listening)
        if (socket.resting) consider(socket.restsUntil);
    return next ? millisecondsUntil(*next, now) : -1;
}

cIntakeLoops::cIntakeLoops(cOpensslServer& owner, st_IntakePort served, std::chrono::milliseconds interval)
    : server(owner), port(std::move(served)), beat(interval), stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    for (std::size_t at = 0; at < port.loops && stopEvent >= 0; ++at) {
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
    const std::uint64_t stop = 1;
    if (stopEvent >= 0)
        while (::write(stopEvent, &stop, sizeof stop) < 0 && errno == EINTR) {
        }
    for (std::thread& thread : threads) thread.join();
    loops.clear();
    if (stopEvent >= 0) ::close(stopEvent);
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
