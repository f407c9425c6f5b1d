// Phone addresses in a comparable form, for the check of who may report a phone's events.
// Pure functions except resolve, which asks the system's name service; all are safe on any thread.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

// An address in a comparable form: IPv4-mapped IPv6 addresses become IPv4.
struct st_Address {
    int family = AF_UNSPEC;
    unsigned char bytes[16] = {};

    bool operator==(const st_Address& other) const;
};

// A numeric IPv4 or IPv6 address; nothing for any other text.
std::optional<st_Address> parseAddress(const std::string& text);
bool isLoopback(const st_Address& address);
// The addresses a phone's host name or address stands for (empty when the name is unknown).
std::vector<st_Address> resolve(const std::string& host);
