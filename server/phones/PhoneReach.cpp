/*
 * Connects to a phone's port and reads which local address that connection uses. When the connect
 * fails, a UDP socket connected to the phone's host is asked instead, so that a server address can
 * still come back beside the reason for the failure. Failures travel as text in the results, and
 * the log writer is only handed on to the address lookup.
 */
#include "PhoneReach.h"

#include "Config.h"
#include "OsSockets.h"
#include "SocketAddress.h"
#include "cHttpExchange.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telvina {

namespace {

// The resolver takes an IPv6 address bare: "[::1]" becomes "::1", and "[]" becomes empty, which
// routeSourceAddress refuses.
std::string withoutBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The local address of a UDP socket connected to address, or why there is none.
st_RouteChoice routeFrom(const addrinfo& address, LogWriter& log) {
    const int fd = os::openSocket(address.ai_family, SOCK_DGRAM, os::eBlocking::blocking);
    if (fd < 0) return {std::nullopt, std::strerror(errno)};
    st_RouteChoice choice;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        choice.address = getServerIpAddressFromSocket(fd, log);
    } else {
        // Taken before the close below, which may change errno.
        choice.problem = std::strerror(errno);
    }
    ::close(fd);
    return choice;
}

} // namespace

st_RouteChoice routeSourceAddress(const std::string& host, const std::string& port, LogWriter& log) {
    const std::string name = withoutBrackets(host);
    if (name.empty()) return {std::nullopt, "no address"};
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // The port is passed as digits, so the resolver need not look up a service name.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // The routing rarely looks at the port; any port will do where the definition names none.
    const int failed = ::getaddrinfo(name.c_str(), isPortNumber(port) ? port.c_str() : "80", &hints, &found);
    if (failed != 0) return {std::nullopt, ::gai_strerror(failed)};
    st_RouteChoice choice{std::nullopt, "no address"};
    // Goes through the resolved addresses, IPv4 or IPv6, up to the first that yields a local
    // address; if none does, the problem of the last one tried remains.
    for (const addrinfo* item = found; item != nullptr && !choice.address; item = item->ai_next)
        choice = routeFrom(*item, log);
    ::freeaddrinfo(found);
    return choice;
}

cHttpExchange connectionTo(const st_PhoneSettings& phone) {
    return cHttpExchange(phone.ipAddress, phone.port, phone.tls);
}

st_PhoneReach reachPhone(const st_PhoneSettings& phone, LogWriter& log) {
    st_PhoneReach reach;
    {
        cHttpExchange connection = connectionTo(phone);
        reach.reached = connection.connect();
        if (reach.reached) {
            // The local address must be read while the connection is still open.
            reach.serverAddress = getServerIpAddressFromSocket(connection.getSocket(), log);
        } else {
            reach.problem = connection.connectFailure().empty() ? "no connection" : connection.connectFailure();
        }
        connection.clear();
        connection.safe_end();
    }
    if (reach.reached) return reach;
    const st_RouteChoice route = routeSourceAddress(phone.ipAddress, phone.port, log);
    reach.serverAddress = route.address;
    // The same text is not written twice: the route's problem is added only when it differs from
    // the connect's.
    if (!route.address && route.problem != reach.problem) reach.problem += "; no route to it: " + route.problem;
    return reach;
}

std::string serverUrlText(const std::string& address, const std::string& port) {
    return cHttpExchange::uriHost(address) + ":" + port;
}

} // namespace telvina
