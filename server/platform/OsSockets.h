// The socket calls whose spelling differs between systems, behind one name each: descriptors that
// do not leak into programs the server starts (close-on-exec) and that never block a thread
// (non-blocking), made in one call where the system can, else with fcntl right after.
//
// Threads: any; every call works on the descriptors it is given or makes.
#pragma once

#include <sys/socket.h>

#include <chrono>

namespace telvina {

namespace os {

// The flag that keeps a send to a closed peer from raising SIGPIPE, where the system has one (the
// server ignores SIGPIPE as well, for the systems without).
#ifdef MSG_NOSIGNAL
inline constexpr int noSignal = MSG_NOSIGNAL;
#else
inline constexpr int noSignal = 0;
#endif

enum class eBlocking { blocking, nonBlocking };

// A close-on-exec socket; -1 with errno on failure.
int openSocket(int family, int type, eBlocking blocking);
// The next connection of a listening socket, close-on-exec and non-blocking; -1 with errno (the
// listening socket itself stays as it was).
int acceptConnection(int listening);
// True when an accept failed for the connection alone (reset before it was taken, a signal, the
// network on the peer's side), so the listening socket is fine.
bool isPeerAcceptFailure(int error);
// A close-on-exec, non-blocking pipe into ends (read, write); false with errno.
bool openPipe(int ends[2]);
// Sends to peers that have gone then fail with EPIPE instead of ending the process.
void ignoreBrokenPipe();

struct st_KeepAlive {
    std::chrono::seconds idle;                // silence before the first probe
    std::chrono::seconds interval;            // between probes
    int count;                                // unanswered probes that fail the connection
    std::chrono::milliseconds unacknowledged; // sent data unacknowledged this long fails it too
};
// Turns TCP keep-alive on for socket with times; a system that cannot bound unacknowledged data
// (no TCP_USER_TIMEOUT) goes without that part. False when the system refused one.
bool enableKeepAlive(int socket, const st_KeepAlive& times);

} // namespace os

} // namespace telvina
