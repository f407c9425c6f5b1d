/*
 * Reads addresses, CIDR ranges and comma-separated lists of them, and tests whether an address
 * lies in a range. parseAddress brings addresses into one form: IPv4 sits in the first four bytes,
 * and an IPv4-mapped IPv6 address becomes plain IPv4. Equality, order and the range test compare
 * whole byte arrays, so they need the bytes behind an IPv4 address to be zero. parseAllowList
 * gathers ranges for isAllowed and parseListenList gathers distinct addresses; both put entries
 * they cannot read into badEntries and carry on.
 */
#include "AddressList.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace telvina {

namespace {

constexpr int ipv4Bits = 32;
constexpr int ipv6Bits = 128;
constexpr int mappedPrefixBits = 96; // ::ffff:0:0/96 holds the IPv4-mapped addresses

int bitsOf(int family) { return family == AF_INET ? ipv4Bits : ipv6Bits; }

bool isMapped(const unsigned char* bytes) {
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes, mappedPrefix, sizeof mappedPrefix) == 0;
}

// Whole bytes at a time: every connection is matched against every range.
void keepPrefix(st_Address& address, int prefixLength) {
    const int whole = prefixLength / 8, rest = prefixLength % 8;
    // A prefix of 128 keeps all 16 bytes, and bytes[16] would lie behind the array.
    if (whole >= ipv6Bits / 8) return;
    // With rest 0 the mask is 0xff00, whose low byte is 0, so the first byte after the prefix is
    // cleared whole.
    address.bytes[whole] &= static_cast<unsigned char>(0xffu << (8 - rest));
    std::memset(address.bytes + whole + 1, 0, sizeof address.bytes - whole - 1);
}

// The result points into the caller's text and lives no longer than it; text of blanks alone gives
// an empty view.
std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string lowerCased(std::string_view text) {
    std::string lower(text);
    // Only ASCII letters change, so the result does not depend on the locale.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// For the literals in this file only: base must parse, since the result is dereferenced unchecked,
// and must have no host bits, since contains compares against it directly.
st_AddressRange rangeOf(const char* base, int prefixLength) {
    return st_AddressRange{*parseAddress(base), prefixLength};
}

const std::vector<st_AddressRange>& privateRanges() {
    static const std::vector<st_AddressRange> ranges = {
        rangeOf("10.0.0.0", 8),     rangeOf("172.16.0.0", 12), rangeOf("192.168.0.0", 16),
        rangeOf("169.254.0.0", 16), rangeOf("fc00::", 7),      rangeOf("fe80::", 10),
    };
    return ranges;
}

const std::vector<st_AddressRange>& anyRanges() {
    // One range for each family, because contains does not match across families.
    static const std::vector<st_AddressRange> ranges = {rangeOf("0.0.0.0", 0), rangeOf("::", 0)};
    return ranges;
}

// The prefix length after the '/' of a range; nothing unless it is all digits and at most bits.
std::optional<int> prefixLengthOf(std::string_view text, int bits) {
    int length = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    // from_chars reads a leading minus and stops at the first character that is no digit, so "-1"
    // fails on length < 0 and "24x" on end. Too large a number sets error.
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || length < 0 || length > bits)
        return std::nullopt;
    return length;
}

// An address or a CIDR range. A range written as IPv4-mapped IPv6 covers the IPv4 addresses it maps.
// A range whose base has host bits set is taken for a mistyped address rather than widened, and
// a range of everyone must be written as the word any, never as a /0 that a typo can produce.
std::optional<st_AddressRange> parseRange(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    std::optional<st_Address> base = parseAddress(entry.substr(0, slash));
    if (!base) return std::nullopt;
    const bool writtenAsIpv6 = entry.substr(0, slash).find(':') != std::string_view::npos;
    const int bits = writtenAsIpv6 ? ipv6Bits : ipv4Bits;
    int prefixLength = bits;
    if (slash != std::string_view::npos) {
        std::optional<int> length = prefixLengthOf(entry.substr(slash + 1), bits);
        if (!length) return std::nullopt;
        prefixLength = *length;
    }
    if (writtenAsIpv6 && base->family == AF_INET) {
        if (prefixLength < mappedPrefixBits) return std::nullopt; // would reach beyond the mapped block
        prefixLength -= mappedPrefixBits;
    }
    if (prefixLength == 0) return std::nullopt;
    st_Address masked = *base;
    keepPrefix(masked, prefixLength);
    if (!(masked == *base)) return std::nullopt;
    return st_AddressRange{*base, prefixLength};
}

// Calls visit with every entry of a comma-separated list, without the blanks around it; empty
// entries are left out.
template <typename Visit>
void forEachEntry(std::string_view text, Visit visit) {
    std::size_t start = 0;
    // After the last entry start becomes size + 1, which ends the loop. A trailing comma leaves
    // start equal to size, which gives one more, empty entry that is skipped.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view entry = trimmed(text.substr(start, comma - start));
        start = comma + 1;
        if (!entry.empty()) visit(entry);
    }
}

// True when a wildcard of address's family is in addresses.
bool familyWildcardIn(const std::vector<st_Address>& addresses, const st_Address& address) {
    return std::any_of(addresses.begin(), addresses.end(), [&address](const st_Address& listed) {
        return listed.family == address.family && isWildcard(listed);
    });
}

void append(std::vector<st_AddressRange>& to, const std::vector<st_AddressRange>& ranges) {
    to.insert(to.end(), ranges.begin(), ranges.end());
}

} // namespace

bool st_Address::operator==(const st_Address& other) const {
    return family == other.family && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

bool st_Address::operator<(const st_Address& other) const {
    if (family != other.family) return family < other.family;
    return std::memcmp(bytes, other.bytes, sizeof bytes) < 0;
}

std::optional<st_Address> parseAddress(std::string_view text) {
    // INET6_ADDRSTRLEN counts the terminating zero, so text of that length is already too long.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string terminated(text);
    st_Address address;
    if (inet_pton(AF_INET, terminated.c_str(), address.bytes) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (inet_pton(AF_INET6, terminated.c_str(), address.bytes) != 1) return std::nullopt;
    address.family = AF_INET6;
    if (isMapped(address.bytes)) {
        std::memmove(address.bytes, address.bytes + 12, 4);
        std::memset(address.bytes + 4, 0, 12);
        address.family = AF_INET;
    }
    return address;
}

std::string addressText(const st_Address& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(address.family, address.bytes, text, sizeof text) == nullptr) return std::string();
    return text;
}

bool isLoopback(const st_Address& address) { return isAllowed(loopbackRanges(), address); }

// Blocks while the name is looked up. An empty host and a failed lookup both give an empty list.
std::vector<st_Address> resolveHost(const std::string& host) {
    std::vector<st_Address> addresses;
    if (host.empty()) return addresses;
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
    for (addrinfo* item = found; item != nullptr; item = item->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = item->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(item->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(item->ai_addr)->sin6_addr);
        if (inet_ntop(item->ai_family, raw, text, sizeof text) == nullptr) continue;
        // Going through parseAddress gives the same form as configured addresses, so the duplicate
        // check also catches a mapped one.
        std::optional<st_Address> address = parseAddress(text);
        if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
            addresses.push_back(*address);
    }
    freeaddrinfo(found);
    return addresses;
}

bool st_AddressRange::contains(const st_Address& address) const {
    // The length check keeps keepPrefix within the family's bits.
    if (address.family != base.family || prefixLength > bitsOf(base.family)) return false;
    st_Address masked = address;
    keepPrefix(masked, prefixLength);
    return masked == base;
}

st_AllowList parseAllowList(std::string_view text) {
    st_AllowList list;
    forEachEntry(text, [&list](std::string_view entry) {
        // Only the comparison uses lower case; a bad entry is kept as it was written.
        const std::string word = lowerCased(entry);
        if (word == "loopback") {
            append(list.ranges, loopbackRanges());
        } else if (word == "private") {
            append(list.ranges, privateRanges());
        } else if (word == "any") {
            append(list.ranges, anyRanges());
        } else if (std::optional<st_AddressRange> range = parseRange(entry)) {
            list.ranges.push_back(*range);
        } else {
            list.badEntries.emplace_back(entry);
        }
    });
    return list;
}

std::vector<st_AddressRange> loopbackRanges() {
    static const std::vector<st_AddressRange> ranges = {rangeOf("127.0.0.0", 8), rangeOf("::1", 128)};
    return ranges;
}

// An empty list allows no address.
bool isAllowed(const std::vector<st_AddressRange>& ranges, const st_Address& address) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&address](const st_AddressRange& range) { return range.contains(address); });
}

bool isWildcard(const st_Address& address) {
    static const unsigned char zero[sizeof address.bytes] = {};
    return std::memcmp(address.bytes, zero, sizeof zero) == 0;
}

st_ListenList parseListenList(std::string_view text) {
    st_ListenList list;
    std::vector<st_Address> written;
    forEachEntry(text, [&](std::string_view entry) {
        if (std::optional<st_Address> address = parseAddress(entry)) {
            written.push_back(*address);
        } else {
            list.badEntries.emplace_back(entry);
        }
    });
    for (const st_Address& address : written) {
        // A wildcard is exempt, since it would find itself in written and be dropped.
        const bool covered = !isWildcard(address) && familyWildcardIn(written, address);
        if (!covered && std::find(list.addresses.begin(), list.addresses.end(), address) == list.addresses.end())
            list.addresses.push_back(address);
    }
    return list;
}

} // namespace telvina
