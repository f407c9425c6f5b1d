// Sockets on Linux and macOS. macOS has no SOCK_CLOEXEC and no MSG_NOSIGNAL: there the flag is
// set after creation, and SO_NOSIGPIPE keeps every write on the socket from raising SIGPIPE.
#include "Sockets.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telvina {

namespace platform {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0; // SO_NOSIGPIPE, set when the socket is made
#endif

void setOption(Socket socket, int level, int name, int value) {
    ::setsockopt(socket, level, name, &value, sizeof value);
}

void keepFromChildren(Socket socket) {
#ifndef SOCK_CLOEXEC
    ::fcntl(socket, F_SETFD, FD_CLOEXEC);
#else
    (void)socket;
#endif
}

void keepFromSigpipe(Socket socket) {
#ifdef SO_NOSIGPIPE
    setOption(socket, SOL_SOCKET, SO_NOSIGPIPE, 1);
#else
    (void)socket;
#endif
}

sigset_t sigpipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

eWait poll1(Socket socket, short events, int milliseconds, OsError& error) {
    pollfd entry{socket, events, 0};
    const int ready = ::poll(&entry, 1, milliseconds);
    if (ready < 0) error = OsError::last();
    return ready < 0 ? eWait::failed : ready == 0 ? eWait::timedOut : eWait::ready;
}

} // namespace

OsError OsError::last() { return OsError(errno); }

int OsError::number() const { return native_; }

std::string OsError::reason() const { return std::strerror(native_); }

bool OsError::interrupted() const { return native_ == EINTR; }

bool OsError::connectGoesOn() const { return native_ == EINPROGRESS; }

eLookup lookupOutcome(int resolverCode) {
    switch (resolverCode) {
        case 0:
            return eLookup::found;
        case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return eLookup::unknownHost;
        case EAI_SERVICE:
            return eLookup::notAPort;
        default:
            return eLookup::failed;
    }
}

int startSockets() { return 0; }

std::string lookupReason(int resolverCode, int systemError) {
    return resolverCode == EAI_SYSTEM ? std::strerror(systemError) : ::gai_strerror(resolverCode);
}

Socket openSocket(const addrinfo& address, OsError& error) {
    int type = address.ai_socktype;
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;
#endif
    const Socket socket = ::socket(address.ai_family, type, address.ai_protocol);
    if (socket < 0) {
        error = OsError::last();
        return kNoSocket;
    }
    keepFromChildren(socket);
    keepFromSigpipe(socket);
    return socket;
}

OsError closeSocket(Socket socket) { return ::close(socket) == 0 ? OsError() : OsError::last(); }

void shutdownSocket(Socket socket) { ::shutdown(socket, SHUT_RDWR); }

OsError setNonBlocking(Socket socket, bool nonBlocking) {
    int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) return OsError(); // the socket keeps its mode
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(socket, F_SETFL, flags) == 0 ? OsError() : OsError::last();
}

void setKeepAlive(Socket socket, const st_KeepAlive& keepAlive) {
    setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
    setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, keepAlive.idleSeconds);
#else
    setOption(socket, IPPROTO_TCP, TCP_KEEPALIVE, keepAlive.idleSeconds); // macOS's name for it
#endif
    setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, keepAlive.intervalSeconds);
    setOption(socket, IPPROTO_TCP, TCP_KEEPCNT, keepAlive.probes);
#ifdef TCP_USER_TIMEOUT
    setOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(keepAlive.unackedMillis));
#endif
}

OsError startConnect(Socket socket, const addrinfo& address) {
    return ::connect(socket, address.ai_addr, address.ai_addrlen) == 0 ? OsError() : OsError::last();
}

// poll rather than select: a host process may hand out descriptors above FD_SETSIZE.
eWait waitForConnect(Socket socket, int milliseconds, OsError& error) {
    return poll1(socket, POLLOUT, milliseconds, error);
}

OsError connectOutcome(Socket socket) {
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return OsError::last();
    return OsError::of(pending);
}

eWait waitReady(Socket socket, eDirection direction, int milliseconds, OsError& error) {
    return poll1(socket, direction == eDirection::write ? POLLOUT : POLLIN, milliseconds, error);
}

long receiveSome(Socket socket, char* buffer, std::size_t length, OsError& error) {
    const ssize_t count = ::recv(socket, buffer, length, 0);
    if (count < 0) error = OsError::last();
    return static_cast<long>(count);
}

long sendSome(Socket socket, const char* bytes, std::size_t length, OsError& error) {
    const ssize_t count = ::send(socket, bytes, length, kSendFlags);
    if (count < 0) error = OsError::last();
    return static_cast<long>(count);
}

// macOS has no sigtimedwait: a SIGPIPE known to be pending is taken with sigwait, which returns
// at once for it.
SigpipeGuard::SigpipeGuard() {
    const sigset_t pipeOnly = sigpipeOnly();
    sigset_t pending;
    sigpending(&pending);
    alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    blocked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) == 0;
}

SigpipeGuard::~SigpipeGuard() {
    if (!blocked) return;
    sigset_t pending;
    sigpending(&pending);
    if (!alreadyPending && sigismember(&pending, SIGPIPE) == 1) {
        const sigset_t pipeOnly = sigpipeOnly();
        int taken = 0;
        sigwait(&pipeOnly, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace platform

} // namespace telvina
