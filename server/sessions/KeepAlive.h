// TCP keep-alive for accepted connections, so that a peer that vanished without a close (power
// cut, cable pulled, a NAT that forgot the connection) is found and its session ends.
#pragma once

#include <chrono>

namespace telvina {

namespace keepAlive {
// First probe after this much silence, then one every interval; after count unanswered probes the
// connection fails: a dead peer is found within idle + interval * count.
inline constexpr std::chrono::seconds idle{30};
inline constexpr std::chrono::seconds interval{10};
inline constexpr int count = 3;
// Data sent but not acknowledged for this long also fails the connection (probes are not sent
// while data waits for its acknowledgement).
inline constexpr std::chrono::milliseconds unacknowledged{60000};
} // namespace keepAlive

// Turns keep-alive on for the TCP socket with the times above; false when the system refused one.
bool enableKeepAlive(int socket);

} // namespace telvina
