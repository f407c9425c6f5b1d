#include "SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <new>

namespace telvina {

namespace {

// address as text; fallback when it cannot be made.
std::string addressTextOf(const sockaddr_storage& address, std::string fallback, LogWriter& log);

// The address that lookup (getpeername or getsockname) gives for socket, as text.
std::string socketAddress(int socket, int (*lookup)(int, sockaddr*, socklen_t*), LogWriter& log) {
    std::string result = std::to_string(socket);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (lookup(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return result;
    return addressTextOf(address, std::move(result), log);
}

std::string addressTextOf(const sockaddr_storage& address, std::string fallback, LogWriter& log) {
    std::string result = std::move(fallback);
    try {
        char text[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
        } else if (address.ss_family == AF_INET6) {
            const in6_addr& bytes = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
            // An IPv4 peer of a socket that takes both families: named as it is over IPv4.
            if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
                inet_ntop(AF_INET, bytes.s6_addr + 12, text, sizeof text);
            } else {
                inet_ntop(AF_INET6, &bytes, text, sizeof text);
            }
        } else {
            log.write(eLogLevel::warning, "No IP address from socket number created.", "-1");
            return "";
        }
        result = text;
    } catch (const std::bad_alloc& e) {
        log.write("[ERROR] Couldn't allocate memory for IP address check.", "-1");
        log.write(eLogLevel::error, e.what(), "-1");
    }
    return result;
}

} // namespace

std::string getIpAddressFromSocket(int socket, LogWriter& log) { return socketAddress(socket, getpeername, log); }

std::optional<std::string> connectedPeerAddress(int socket, LogWriter& log) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    return addressTextOf(address, std::to_string(socket), log);
}

bool hasPeer(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

std::string getServerIpAddressFromSocket(int socket, LogWriter& log) { return socketAddress(socket, getsockname, log); }

} // namespace telvina
