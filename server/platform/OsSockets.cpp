/*
 * Makes sockets, accepted connections and pipes with their descriptor flags set, and adjusts
 * SIGPIPE and keep-alive. Where the creating call takes the flags, another thread cannot fork and
 * exec a program between the making and the flagging. The other branches set the flags afterwards
 * and give up the descriptor if that fails, so a caller gets either a fully flagged descriptor or
 * a failure with errno.
 */
#include "OsSockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace telvina {

namespace {

bool setOption(int socket, int level, int name, int value) {
    return ::setsockopt(socket, level, name, &value, sizeof value) == 0;
}

#if !defined(SOCK_CLOEXEC) || !defined(__linux__)
// For the systems that cannot ask for the flags when the descriptor is made.
bool setFlags(int fd, bool nonBlocking) {
    const int status = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || status < 0) return false;
    // O_NONBLOCK is added to the status flags read above, because F_SETFL replaces the whole set.
    return !nonBlocking || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0;
}

// Closes fd keeping the errno of the failure that made it useless.
int discard(int fd) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}
#endif

} // namespace

namespace os {

int openSocket(int family, int type, eBlocking blocking) {
    const bool nonBlocking = blocking == eBlocking::nonBlocking;
#ifdef SOCK_CLOEXEC
    return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
#else
    const int fd = ::socket(family, type, 0);
    // A failed socket call returns at once with its own errno; fcntl is tried only on a real
    // descriptor.
    if (fd < 0 || setFlags(fd, nonBlocking)) return fd;
    return discard(fd);
#endif
}

int acceptConnection(int listening) {
#ifdef SOCK_CLOEXEC
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    const int fd = ::accept(listening, nullptr, nullptr);
    if (fd < 0 || setFlags(fd, true)) return fd;
    return discard(fd);
#endif
}

// Errors outside the list, such as EMFILE when descriptors run out, give false: they would meet
// the next connection as well.
bool isPeerAcceptFailure(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
#ifdef ENONET
        case ENONET:
#endif
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
            return true;
        default:
            return false;
    }
}

bool openPipe(int ends[2]) {
#ifdef __linux__
    return ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0;
#else
    if (::pipe(ends) != 0) return false;
    if (setFlags(ends[0], true) && setFlags(ends[1], true)) return true;
    discard(ends[1]);
    // discard returns -1, so this is false, and errno still holds fcntl's reason after both
    // closes.
    return discard(ends[0]) == 0;
#endif
}

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

bool enableKeepAlive(int socket, const st_KeepAlive& times) {
#ifdef TCP_KEEPIDLE
    constexpr int idleOption = TCP_KEEPIDLE;
#else
    constexpr int idleOption = TCP_KEEPALIVE; // macOS's name for it
#endif
    // The chain stops at the first refusal, and options set before it stay set. With idle 60 s,
    // interval 10 s and count 3, probing alone gives up a silent peer after about 60 + 3 * 10 = 90
    // s.
    const bool probing = setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1) &&
                         setOption(socket, IPPROTO_TCP, idleOption, static_cast<int>(times.idle.count())) &&
                         setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(times.interval.count())) &&
                         setOption(socket, IPPROTO_TCP, TCP_KEEPCNT, times.count);
#ifdef TCP_USER_TIMEOUT
    return probing && setOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(times.unacknowledged.count()));
#else
    return probing;
#endif
}

} // namespace os

} // namespace telvina
