// Network addresses in a comparable form, lists of allowed addresses (single addresses, CIDR
// ranges and the words loopback, private and any) and lists of addresses to listen on.
//
// Pure functions on values, safe from any thread; only resolveHost asks the system resolver.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvina {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is kept as IPv4, so a peer
// of a dual-stack socket compares equal to the same peer over IPv4.
struct st_Address {
    int family = 0;               // AF_INET or AF_INET6
    unsigned char bytes[16] = {}; // IPv4 in the first four bytes, the rest zero

    bool operator==(const st_Address& other) const;
    bool operator<(const st_Address& other) const; // any strict order, for maps
};

// The address written in text (dotted IPv4 or IPv6 without brackets or zone), or nothing.
std::optional<st_Address> parseAddress(std::string_view text);
std::string addressText(const st_Address& address);
bool isLoopback(const st_Address& address);
// Every address host (a name or an address) stands for; empty when it cannot be resolved.
std::vector<st_Address> resolveHost(const std::string& host);

// The addresses whose first prefixLength bits equal those of base.
struct st_AddressRange {
    st_Address base; // host bits cleared
    int prefixLength = 0;

    bool contains(const st_Address& address) const;
    bool operator==(const st_AddressRange& other) const = default;
};

struct st_AllowList {
    std::vector<st_AddressRange> ranges;
    std::vector<std::string> badEntries; // entries that name no address, range or word, as written
};

// Reads a comma-separated list; blanks around entries and empty entries are ignored, words have no
// letter case. An entry that cannot be read goes to badEntries and allows nothing.
st_AllowList parseAllowList(std::string_view text);
// The ranges of the word loopback (127.0.0.0/8, ::1).
std::vector<st_AddressRange> loopbackRanges();
bool isAllowed(const std::vector<st_AddressRange>& ranges, const st_Address& address);

// An address whose bytes are all zero: every address of its family (0.0.0.0, ::).
bool isWildcard(const st_Address& address);

struct st_ListenList {
    // Each address once, and none that a wildcard of its family in the list covers already.
    std::vector<st_Address> addresses;
    std::vector<std::string> badEntries; // entries that name no address, as written
};

// Reads a comma-separated list of IPv4 and IPv6 addresses, written without brackets, as the
// allow-list writes them; blanks around entries and empty entries are ignored. 0.0.0.0 stands for
// every IPv4 address, :: for every IPv6 address, ::ffff:a.b.c.d for a.b.c.d.
st_ListenList parseListenList(std::string_view text);

} // namespace telvina
