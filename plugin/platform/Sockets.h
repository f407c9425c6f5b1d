// The plug-in's sockets, behind names of our own: every call that differs between Linux, macOS
// and Windows (Winsock) is made here, in SocketsPosix.cpp or SocketsWindows.cpp, and nowhere else.
//
// Errors are OsError values: the number the system gave (errno, or Winsock's WSAE... code), read
// in errno's terms by number() on every platform, with the system's words for it.
//
// Every function is reentrant and may be called from any thread; a socket belongs to its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#ifndef _WIN32
#include <signal.h>
#endif

struct addrinfo;

namespace telvina {

namespace platform {

#ifdef _WIN32
using Socket = std::uintptr_t; // Winsock's SOCKET
constexpr Socket kNoSocket = ~Socket{0};
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
#endif

class OsError {
public:
    OsError() = default;
    // The error of the latest failed socket call on this thread.
    static OsError last();
    // A number as the platform gives it, such as a socket's pending error.
    static OsError of(int native) { return OsError(native); }

    explicit operator bool() const { return native_ != 0; }
    // The error as an errno value. Winsock's codes are each mapped to the errno code of the same
    // meaning; one without such a code reads as a number above every errno value.
    int number() const;
    // The system's words for the error ("Connection refused").
    std::string reason() const;
    bool interrupted() const;
    // A non-blocking connect that goes on in the background.
    bool connectGoesOn() const;

private:
    explicit OsError(int native) : native_(native) {}
    int native_ = 0;
};

// Starts the platform's sockets (Winsock) once, before the first socket or look-up; 0, or the
// error that kept them from starting.
int startSockets();

// How a resolver (getaddrinfo) result reads, whatever number the platform gives it.
enum class eLookup { found, unknownHost, notAPort, failed };
eLookup lookupOutcome(int resolverCode);
// The system's words for a resolver code; systemError is errno as the resolver left it.
std::string lookupReason(int resolverCode, int systemError);

// The addresses of one host and service (a port number as text), any family, stream sockets.
class Addresses {
public:
    Addresses() = default;
    ~Addresses();
    Addresses(const Addresses&) = delete;
    Addresses& operator=(const Addresses&) = delete;

    // 0, or the resolver's code (read with lookupOutcome); the system's words in failure().
    int lookUp(const char* host, const char* service);
    const std::string& failure() const { return failure_; }
    // The first address found; null before a successful look-up.
    const addrinfo* first() const { return list_; }

private:
    addrinfo* list_ = nullptr;
    std::string failure_;
};

// A stream socket for the address, not inherited by programs the host starts, and (where the
// platform raises SIGPIPE per socket) one that never raises SIGPIPE. kNoSocket on failure.
Socket openSocket(const addrinfo& address, OsError& error);
// Closes the socket once.
OsError closeSocket(Socket socket);
// Ends both directions; a receive blocked on another thread returns.
void shutdownSocket(Socket socket);
OsError setNonBlocking(Socket socket, bool nonBlocking);

struct st_KeepAlive {
    int idleSeconds;        // before the first probe
    int intervalSeconds;    // between probes
    int probes;             // unanswered ones that end the connection, where the platform lets us set it
    unsigned unackedMillis; // data left unacknowledged this long ends it, where the platform has that
};
// Best effort: a socket without the options still works; it only notices a vanished peer later.
void setKeepAlive(Socket socket, const st_KeepAlive& keepAlive);

// Starts connecting; with a non-blocking socket the error says connectGoesOn() while it does.
OsError startConnect(Socket socket, const addrinfo& address);
enum class eWait { ready, timedOut, failed };
// Waits for a connect that goes on to end, for at most the milliseconds; once ready, the outcome
// is connectOutcome's.
eWait waitForConnect(Socket socket, int milliseconds, OsError& error);
// The outcome of the connect: no error, the connect's error, or that of reading it.
OsError connectOutcome(Socket socket);

enum class eDirection { read, write };
// Waits until the socket is ready for the direction (or shut down, or failed), for at most the
// milliseconds (-1: no limit).
eWait waitReady(Socket socket, eDirection direction, int milliseconds, OsError& error);

// The count received, 0 when the peer ended the connection, -1 on failure (error set).
long receiveSome(Socket socket, char* buffer, std::size_t length, OsError& error);
// The count sent, without raising SIGPIPE; -1 on failure (error set).
long sendSome(Socket socket, const char* bytes, std::size_t length, OsError& error);

// True when the host is an IPv4 or IPv6 address literal rather than a name.
bool isAddressLiteral(const char* host);

// Holds SIGPIPE back from this thread for its life, and takes away a SIGPIPE raised meanwhile:
// for writes that cannot pass the no-signal flag themselves (those of a TLS library). Nothing to do
// where the platform has no SIGPIPE.
class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

#ifndef _WIN32
private:
    sigset_t previous{}; // the thread's signal mask before
    bool alreadyPending = false;
    bool blocked = false;
#endif
};

} // namespace platform

} // namespace telvina
