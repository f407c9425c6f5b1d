// Whether this server reaches a phone, and the address of this server that the phone reaches in
// turn: the host its reports ("$serverUrl") must name. A phone on another network than the others
// reaches this server through another address, so the address is found per phone.
//
// Any thread: each call opens and closes sockets of its own and holds no lock; it may ask the
// system's resolver and wait up to the limit of an outgoing connect.
#pragma once

#include "LogWriter.h"
#include "PhoneSettings.h"
#include "cHttpExchange.h"

#include <optional>
#include <string>

namespace telvina {

struct st_PhoneReach {
    bool reached = false; // a connection to the phone's port was made
    // The local address of that connection, or else the one the routing picks for the phone;
    // empty when the phone's host does not resolve or no route leads to it.
    std::optional<std::string> serverAddress;
    std::string problem; // why no connection was made (and no address found); empty when reached
};

// A connection object to the phone's port with its TLS settings (not connected yet).
cHttpExchange connectionTo(const st_PhoneSettings& phone);

// Connects to the phone; where that fails, asks the routing which local address a packet to the
// phone would leave from.
st_PhoneReach reachPhone(const st_PhoneSettings& phone, LogWriter& log);

struct st_RouteChoice {
    std::optional<std::string> address;
    std::string problem; // why there is none
};

// The local address that the routing picks for host and port: that of a connected UDP socket,
// which sends nothing. host may be an IPv6 address in brackets.
st_RouteChoice routeSourceAddress(const std::string& host, const std::string& port, LogWriter& log);

// The text of "$serverUrl": address (an IPv6 address in brackets), ':' and port.
std::string serverUrlText(const std::string& address, const std::string& port);

} // namespace telvina
