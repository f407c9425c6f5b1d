// Listening TCP sockets of one port on a list of addresses (serverListenAddress), for the plain and
// the TLS port.
//
// Functions of their arguments, any thread; every socket they open belongs to the caller.
#pragma once

#include "AddressList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvina {

// The addresses of a serverListenAddress value: its valid entries; 127.0.0.1 alone when it names
// only bad ones; none (every address) when it is empty.
std::vector<st_Address> listenAddressesOf(const std::string& text);

// What one listening socket takes.
struct st_ListenTarget {
    st_Address address;     // a wildcard (all bytes zero): every address of its family
    bool dualStack = false; // the IPv6 wildcard that takes IPv4 connections as well

    bool operator==(const st_ListenTarget& other) const = default;
};

// The sockets that listening on addresses takes. No addresses: every IPv4 and IPv6 address, through
// one socket that takes both families, or IPv4 alone on a system without IPv6.
std::vector<st_ListenTarget> listenTargets(const std::vector<st_Address>& addresses);

// True when sockets on a and on b cannot both listen on one port.
bool overlaps(const st_ListenTarget& a, const st_ListenTarget& b);

// The number of a port text from 1 to 65535, digits only; nothing for anything else.
std::optional<uint16_t> listenPortOf(const std::string& text);

// A socket listening on target and port with backlog: non-blocking (a connection that is gone
// again between poll and accept must not stall the accepting thread), close-on-exec, allowed to
// bind while connections of an earlier run linger in TIME_WAIT (never while a socket listens), and
// handing its connections on without Nagle's delay (replies and events are whole lines, each sent
// at once). -1 when it cannot listen: errno is set, and reason names the address and the system's
// reason.
int listenOn(const st_ListenTarget& target, uint16_t port, int backlog, std::string& reason);

// A socket listening on each target, in order; none (those opened closed again) when one cannot
// listen, with its reason and errno.
std::vector<int> listenOnAll(const std::vector<st_ListenTarget>& targets, uint16_t port, int backlog,
                             std::string& reason);

void closeSockets(std::vector<int>& sockets);

// The address through which this machine reaches a listener on addresses (as listenTargets takes
// them): a loopback address where they cover one, otherwise the first of them.
std::string selfAddress(const std::vector<st_Address>& addresses);

} // namespace telvina
