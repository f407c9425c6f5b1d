#include "ListenShares.h"

#include "OsProcess.h"
#include "OsSockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace telvina {

namespace {

// Where a listening socket listens, and whether an IPv6 one takes IPv4 connections too.
struct st_Bound {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int v6Only = 0;
};

bool boundOf(int socket, st_Bound& bound) {
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound.address), &bound.length) != 0) return false;
    socklen_t size = sizeof bound.v6Only;
    return bound.address.ss_family != AF_INET6 ||
           ::getsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &bound.v6Only, &size) == 0;
}

bool setOption(int socket, int level, int option, int value) {
    return ::setsockopt(socket, level, option, &value, sizeof value) == 0;
}

// A socket that shares bound's address with the others of its port; -1 with errno on failure.
int sharedListener(const st_Bound& bound, int backlog) {
    const int family = bound.address.ss_family;
    const int socket = os::openSocket(family, SOCK_STREAM, os::eBlocking::nonBlocking);
    if (socket < 0) return -1;
    const bool ready = setOption(socket, SOL_SOCKET, SO_REUSEADDR, 1) &&
                       setOption(socket, SOL_SOCKET, SO_REUSEPORT, 1) &&
                       (family != AF_INET6 || setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, bound.v6Only)) &&
                       ::bind(socket, reinterpret_cast<const sockaddr*>(&bound.address), bound.length) == 0 &&
                       ::listen(socket, backlog) == 0 && setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    if (ready) return socket;
    const int error = errno;
    ::close(socket);
    errno = error;
    return -1;
}

// The sockets that share bound's address, one per loop, appended to shared; false with errno.
bool openShares(const st_Bound& bound, std::size_t loops, int backlog, std::vector<int>& shared) {
    for (std::size_t loop = 0; loop < loops; ++loop) {
        const int socket = sharedListener(bound, backlog);
        if (socket < 0) return false;
        shared.push_back(socket);
    }
    return true;
}

void closeAll(std::vector<int>& sockets) {
    for (int socket : sockets) ::close(socket);
    sockets.clear();
}

} // namespace

std::size_t acceptLoopCount() {
    static const std::size_t count =
        os::usableProcessors().value_or(static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())));
    return count;
}

bool shareAmongLoops(std::vector<int>& listening, std::size_t loops, int backlog, std::string& reason) {
    if (loops <= 1) return true;
    std::vector<int> shared;
    bool opened = true;
    for (std::size_t at = 0; at < listening.size() && opened; ++at) {
        st_Bound bound;
        // The first socket keeps listening and joins the others: a connection that reached it
        // already stays in its backlog, and the port is never free, so no other server slips in.
        opened = boundOf(listening[at], bound) && setOption(listening[at], SOL_SOCKET, SO_REUSEPORT, 1);
        if (!opened) break;
        shared.push_back(listening[at]);
        listening[at] = -1;
        opened = openShares(bound, loops - 1, backlog, shared);
    }
    const int error = errno;
    for (int socket : listening)
        if (socket >= 0) ::close(socket);
    listening.clear();
    if (!opened) {
        closeAll(shared);
        reason = std::strerror(error);
        errno = error;
        return false;
    }
    listening = std::move(shared);
    return true;
}

std::vector<int> socketsOfLoop(const std::vector<int>& sockets, std::size_t loop, std::size_t loops) {
    std::vector<int> taken;
    for (std::size_t at = loop; at < sockets.size(); at += loops) taken.push_back(sockets[at]);
    return taken;
}

} // namespace telvina
