// The addresses of a connected socket as text, for the log and the phones' set-up.
//
// Any thread; log is written only for a socket of another family or when memory runs out.
#pragma once

#include "LogWriter.h"

#include <optional>
#include <string>

namespace telvina {

// The peer's address (IPv4 dotted, also for an IPv4-mapped IPv6 peer; IPv6 in its standard form);
// the socket number as text when the system gives none; empty for a family other than IPv4 and IPv6.
std::string getIpAddressFromSocket(int socket, LogWriter& log);
// False when socket has no peer any more, such as a connection reset while it waited to be accepted.
bool hasPeer(int socket);
// The peer's address as getIpAddressFromSocket gives it, with one look-up; nothing when the socket
// has no peer any more (hasPeer).
std::optional<std::string> connectedPeerAddress(int socket, LogWriter& log);
// The local address, as getIpAddressFromSocket gives the peer's.
std::string getServerIpAddressFromSocket(int socket, LogWriter& log);

} // namespace telvina
