/*
 * Turns address texts and host names into st_Address values that can be compared byte by byte.
 * parseAddress brings each address to one form, and resolve passes what the name service finds
 * through it, so both sides of a comparison match.
 */
#include "PhoneAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

bool st_Address::operator==(const st_Address& other) const {
    // All 16 bytes count, so an IPv4 address needs zeros after its first four.
    return family == other.family && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

std::optional<st_Address> parseAddress(const std::string& text) {
    st_Address address;
    if (inet_pton(AF_INET, text.c_str(), address.bytes) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (inet_pton(AF_INET6, text.c_str(), address.bytes) != 1) return std::nullopt;
    address.family = AF_INET6;
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address.bytes, mappedPrefix, sizeof mappedPrefix) == 0) {
        // The IPv4 part moves from bytes 12 to 15 to the front, and the rest is cleared for
        // operator==.
        std::memmove(address.bytes, address.bytes + 12, 4);
        std::memset(address.bytes + 4, 0, 12);
        address.family = AF_INET;
    }
    return address;
}

bool isLoopback(const st_Address& address) {
    static const unsigned char ipv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The whole 127 block is loopback, not just one address.
    if (address.family == AF_INET) return address.bytes[0] == 127;
    return std::memcmp(address.bytes, ipv6Loopback, sizeof ipv6Loopback) == 0;
}

std::vector<st_Address> resolve(const std::string& host) {
    std::vector<st_Address> addresses;
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
    for (addrinfo* item = found; item != nullptr; item = item->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = item->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(item->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(item->ai_addr)->sin6_addr);
        if (inet_ntop(item->ai_family, raw, text, sizeof text) == nullptr) continue;
        if (std::optional<st_Address> address = parseAddress(text)) addresses.push_back(*address);
    }
    freeaddrinfo(found);
    return addresses;
}
