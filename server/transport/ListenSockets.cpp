#include "ListenSockets.h"

#include "Config.h"
#include "OsSockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telvina {

namespace {

bool hasIpv6() {
    static const bool available = [] {
        const int probe = os::openSocket(AF_INET6, SOCK_STREAM, os::eBlocking::blocking);
        if (probe < 0) return false;
        ::close(probe);
        return true;
    }();
    return available;
}

st_ListenTarget wildcardOf(int family, bool dualStack) {
    st_ListenTarget target;
    target.address.family = family;
    target.dualStack = dualStack;
    return target;
}

// The socket address of target and port; its length in length.
sockaddr_storage socketAddressOf(const st_ListenTarget& target, uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (target.address.family == AF_INET) {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        std::memcpy(&address->sin_addr, target.address.bytes, sizeof address->sin_addr);
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(port);
        std::memcpy(&address->sin6_addr, target.address.bytes, sizeof address->sin6_addr);
        length = sizeof *address;
    }
    return storage;
}

// The system's reason, after the address where one was named: a wildcard stands for the port as a whole.
std::string failureOf(const st_ListenTarget& target, int error) {
    const std::string reason = std::strerror(error);
    return isWildcard(target.address) ? reason : addressText(target.address) + ": " + reason;
}

bool setOption(int socket, int level, int option, int value) {
    return ::setsockopt(socket, level, option, &value, sizeof value) == 0;
}

} // namespace

std::vector<st_Address> listenAddressesOf(const std::string& text) {
    const st_ListenList list = parseListenList(text);
    if (list.addresses.empty() && !list.badEntries.empty()) return {*parseAddress("127.0.0.1")};
    return list.addresses;
}

std::vector<st_ListenTarget> listenTargets(const std::vector<st_Address>& addresses) {
    if (addresses.empty()) return {hasIpv6() ? wildcardOf(AF_INET6, true) : wildcardOf(AF_INET, false)};
    std::vector<st_ListenTarget> targets;
    for (const st_Address& address : addresses) targets.push_back(st_ListenTarget{address, false});
    return targets;
}

bool overlaps(const st_ListenTarget& a, const st_ListenTarget& b) {
    if (a.dualStack || b.dualStack) return true;
    return a.address.family == b.address.family &&
           (isWildcard(a.address) || isWildcard(b.address) || a.address == b.address);
}

std::optional<uint16_t> listenPortOf(const std::string& text) {
    if (!isPortNumber(text)) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(text));
}

int listenOn(const st_ListenTarget& target, uint16_t port, int backlog, std::string& reason) {
    const int family = target.address.family;
    const int socket = os::openSocket(family, SOCK_STREAM, os::eBlocking::nonBlocking);
    if (socket < 0) {
        reason = failureOf(target, errno);
        return -1;
    }
    socklen_t length = 0;
    const sockaddr_storage address = socketAddressOf(target, port, length);
    // An explicit IPv6 address, :: included, leaves IPv4 to sockets of its own.
    const bool ready = setOption(socket, SOL_SOCKET, SO_REUSEADDR, 1) &&
                       (family != AF_INET6 || setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, target.dualStack ? 0 : 1)) &&
                       ::bind(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                       ::listen(socket, backlog) == 0 && setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    if (ready) return socket;
    const int error = errno;
    reason = failureOf(target, error);
    ::close(socket);
    errno = error;
    return -1;
}

std::vector<int> listenOnAll(const std::vector<st_ListenTarget>& targets, uint16_t port, int backlog,
                             std::string& reason) {
    std::vector<int> sockets;
    for (const st_ListenTarget& target : targets) {
        const int socket = listenOn(target, port, backlog, reason);
        if (socket >= 0) {
            sockets.push_back(socket);
            continue;
        }
        const int error = errno;
        closeSockets(sockets);
        errno = error;
        break;
    }
    return sockets;
}

void closeSockets(std::vector<int>& sockets) {
    for (int socket : sockets) ::close(socket);
    sockets.clear();
}

std::string selfAddress(const std::vector<st_Address>& addresses) {
    for (const st_Address& address : addresses) {
        if (isWildcard(address)) return address.family == AF_INET ? "127.0.0.1" : "::1";
        if (isLoopback(address)) return addressText(address);
    }
    return addresses.empty() ? "127.0.0.1" : addressText(addresses.front());
}

} // namespace telvina
