// Loopback TCP pieces of the benchmarks: blocking sockets with time limits, one thread per socket
// at a time. Nothing here keeps state between calls except the caller's line buffer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace telvina {

namespace bench {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Raises the soft descriptor limit to the hard one; returns the new soft limit.
long raiseDescriptorLimit();
// A loopback port that is free now.
int freeTcpPort();
// A listening socket on 127.0.0.1:port (0 picks one; port is set to the bound one), or -1.
int listenLoopback(int& port, int backlog = 4096);
// A connected socket to 127.0.0.1:port within the limit, or -1 (errno tells why).
int connectLoopback(int port, milliseconds limit = milliseconds(2000));
// The same to the IPv4 address (numeric text) and port, from source (an address of this machine,
// such as 127.0.0.2) when it is given.
int connectTo(const std::string& address, int port, milliseconds limit = milliseconds(2000),
              const std::string& source = "");
// Binds fd to the IPv4 address source, its port left to the connect: every source address has
// ports for as many connections to one server as the ephemeral range holds. False on failure.
bool bindSource(int fd, const std::string& source);
// This machine's first IPv4 address that is not a loopback one; empty when it has none.
std::string ownAddress();
bool sendAll(int fd, std::string_view bytes);
// Everything until the peer closes or the limit passes.
std::string readUntilClosed(int fd, milliseconds limit);
// The first CR LF-ended line of buffer, taken out of it with its CR LF; nothing while no line is complete.
std::optional<std::string> takeLine(std::string& buffer);
// One line with its CR LF from fd, keeping what follows in buffer; nothing when the limit passes
// or the peer closes first.
std::optional<std::string> readLine(int fd, std::string& buffer, milliseconds limit);
// Closes the socket with a reset instead of a goodbye, so no TIME_WAIT is left on either side.
void closeAbortive(int fd);

// One phone notification as a desk phone sends it: a new connection (to address, 127.0.0.1 by
// default), a GET with the query, and the answer read until the server closes. True when the
// answer is a 200.
bool notify(int port, const std::string& query, const std::string& address = "127.0.0.1");
// The request text of notify().
std::string notificationRequest(const std::string& query);

// Waits until 127.0.0.1:port accepts a connection.
bool waitListening(int port, milliseconds limit);

double secondsSince(Clock::time_point start);

} // namespace bench

} // namespace telvina
