// Sockets on Windows (Winsock 2). Winsock is started with the first socket or look-up and stopped
// when the module is unloaded. Windows raises no SIGPIPE and interrupts no call with a signal.
#include "Sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace telvina {

namespace platform {
namespace {

class Winsock {
public:
    Winsock() {
        WSADATA data;
        error = WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() {
        if (error == 0) WSACleanup();
    }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;

    int error; // WSAStartup's result
};

struct st_ErrnoOf {
    int wsa;
    int number;
};
constexpr st_ErrnoOf kErrnoOf[] = {
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAELOOP, ELOOP},
    {WSAENAMETOOLONG, ENAMETOOLONG},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSA_NOT_ENOUGH_MEMORY, ENOMEM},
};

// Above every errno value, and no WSAE... code either.
constexpr int kWithoutErrno = 1 << 30;

eWait select1(Socket socket, int milliseconds, OsError& error) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR) error = OsError::last();
    return ready == SOCKET_ERROR ? eWait::failed : ready == 0 ? eWait::timedOut : eWait::ready;
}

} // namespace

OsError OsError::last() { return OsError(WSAGetLastError()); }

int OsError::number() const {
    if (native_ == 0) return 0;
    for (const st_ErrnoOf& entry : kErrnoOf)
        if (entry.wsa == native_) return entry.number;
    return kWithoutErrno;
}

std::string OsError::reason() const {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(native_), 0, text, sizeof text, nullptr);
    // The system's sentences end with a full stop and a line break; our reasons have neither.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.')) --length;
    return length > 0 ? std::string(text, length) : "Windows socket error " + std::to_string(native_);
}

bool OsError::interrupted() const { return false; }

bool OsError::connectGoesOn() const { return native_ == WSAEWOULDBLOCK || native_ == WSAEINPROGRESS; }

// Windows gives the resolver's failures as Winsock codes.
eLookup lookupOutcome(int resolverCode) {
    switch (resolverCode) {
        case 0:
            return eLookup::found;
        case WSAHOST_NOT_FOUND:
        case WSANO_DATA:
            return eLookup::unknownHost;
        case WSATYPE_NOT_FOUND:
            return eLookup::notAPort;
        default:
            return eLookup::failed;
    }
}

int startSockets() {
    static Winsock winsock;
    return winsock.error;
}

std::string lookupReason(int resolverCode, int) { return OsError::of(resolverCode).reason(); }

Socket openSocket(const addrinfo& address, OsError& error) {
    if (const int rc = startSockets(); rc != 0) {
        error = OsError::of(rc);
        return kNoSocket;
    }
    const SOCKET socket = ::WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) error = OsError::last();
    return socket;
}

OsError closeSocket(Socket socket) { return ::closesocket(socket) == 0 ? OsError() : OsError::last(); }

// A receive blocked on another thread is not certain to return on shutdown alone; cancelling the
// socket's pending I/O ends it.
void shutdownSocket(Socket socket) {
    ::shutdown(socket, SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

OsError setNonBlocking(Socket socket, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    return ::ioctlsocket(socket, FIONBIO, &mode) == 0 ? OsError() : OsError::last();
}

// Windows takes the idle time and the interval; the number of probes is its own (ten).
void setKeepAlive(Socket socket, const st_KeepAlive& keepAlive) {
    tcp_keepalive values{1, static_cast<ULONG>(keepAlive.idleSeconds) * 1000,
                         static_cast<ULONG>(keepAlive.intervalSeconds) * 1000};
    DWORD returned = 0;
    ::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

OsError startConnect(Socket socket, const addrinfo& address) {
    return ::connect(socket, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0 ? OsError() : OsError::last();
}

// select rather than WSAPoll, which does not report a failed connect on every Windows; Windows'
// select has no limit on socket numbers, and a failed connect shows in the exception set.
eWait waitForConnect(Socket socket, int milliseconds, OsError& error) { return select1(socket, milliseconds, error); }

OsError connectOutcome(Socket socket) {
    int pending = 0;
    int size = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) != 0)
        return OsError::last();
    return OsError::of(pending);
}

eWait waitReady(Socket socket, eDirection direction, int milliseconds, OsError& error) {
    WSAPOLLFD entry{socket, static_cast<SHORT>(direction == eDirection::write ? POLLWRNORM : POLLRDNORM), 0};
    const int ready = ::WSAPoll(&entry, 1, milliseconds);
    if (ready == SOCKET_ERROR) error = OsError::last();
    return ready == SOCKET_ERROR ? eWait::failed : ready == 0 ? eWait::timedOut : eWait::ready;
}

long receiveSome(Socket socket, char* buffer, std::size_t length, OsError& error) {
    const int count = ::recv(socket, buffer, static_cast<int>(std::min<std::size_t>(length, INT_MAX)), 0);
    if (count == SOCKET_ERROR) error = OsError::last();
    return count == SOCKET_ERROR ? -1 : count;
}

long sendSome(Socket socket, const char* bytes, std::size_t length, OsError& error) {
    const int count = ::send(socket, bytes, static_cast<int>(std::min<std::size_t>(length, INT_MAX)), 0);
    if (count == SOCKET_ERROR) error = OsError::last();
    return count == SOCKET_ERROR ? -1 : count;
}

SigpipeGuard::SigpipeGuard() = default;

SigpipeGuard::~SigpipeGuard() = default;

} // namespace platform

} // namespace telvina
