// Bare loopback TCP sockets for tests that need a socket rather than a server: a listening socket,
// on which the kernel completes connections by itself, and a connected pair of one family.
// One thread uses each; they have no lock.
#pragma once

#include <string>
#include <sys/socket.h>

namespace telvina::test {

class LoopbackListener {
public:
    // Listens on a free port of the family's loopback address (AF_INET or AF_INET6); ok() is
    // false when that is not possible, as where a machine has no IPv6 loopback.
    explicit LoopbackListener(int family = AF_INET, int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return listenPort != 0; }
    int port() const { return listenPort; }
    std::string portText() const { return std::to_string(listenPort); }
    // A new socket connected to the listener; -1 when the connection fails.
    int connectClient() const;
    // Accepts the next connection, waiting for one; -1 on failure.
    int acceptOne() const;

private:
    int fd = -1;
    int listenPort = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// A connected pair of loopback TCP sockets, both closed with the pair.
struct st_SocketPair {
    int client = -1;
    int accepted = -1;

    st_SocketPair() = default;
    st_SocketPair(const st_SocketPair&) = delete;
    st_SocketPair& operator=(const st_SocketPair&) = delete;
    ~st_SocketPair();
};

// Connects the pair over the family's loopback address; both ends stay -1 when the family is
// unavailable.
void connectLoopback(int family, st_SocketPair& pair);

// What ss shows of the local side of the established connections on port (a server's, when it is
// the server's port): a line each, its receive queue first.
std::string establishedSocketsOf(int port);

} // namespace telvina::test
