// Readiness of sockets for the threads that wait on many at once (the session loop, the output
// drainer, the accept loops), behind one small interface so that each system's mechanism can stand
// in: cEpollPoller (Linux), cKqueuePoller (macOS, the BSDs) or cPollPoller (poll(), anywhere).
// The build picks the one create returns (TELVINA_POLLER).
//
// Every watch is one-shot: a socket is reported once when it is ready for what was asked (or
// failed, or its peer hung up), then not again until it is watched anew. So one report hands the
// socket to exactly one thread, and a socket that still holds data when it is watched again is
// reported again at once.
//
// Threads: watch, forget and wake may be called from any thread, wait from one thread at a time;
// a poller made for one thread is called only by the thread that waits, and never woken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace telvina {

class cPoller {
public:
    enum class eWant : uint8_t { read, write, readOrWrite };
    // oneThread needs no wake descriptor, so no descriptor beside the mechanism's own: for the
    // accept loops, one per processor under the process's descriptor limit, which a descriptor of
    // their own ends.
    enum class eUse : uint8_t { anyThread, oneThread };
    struct st_Ready {
        uint64_t token;
        bool hungUp; // the peer has ended its side or the socket failed: no more will come
    };

    virtual ~cPoller() = default;

    // The mechanism this build chose; null with the system's reason in error.
    static std::unique_ptr<cPoller> create(std::string& error, eUse use = eUse::anyThread);

    // Reports socket once, as token, when it is ready for want; watching a socket again re-arms it
    // with the new want and token. False when the system refused (errno tells why).
    virtual bool watch(int socket, eWant want, uint64_t token) = 0;
    // Stops watching socket; to be called before the socket is closed.
    virtual void forget(int socket) = 0;
    // Waits until a watched socket is ready, wake is called or timeout has passed (none: no
    // limit); the ready sockets, at most capacity of them, and their count.
    virtual std::size_t wait(st_Ready* ready, std::size_t capacity,
                             std::optional<std::chrono::milliseconds> timeout) = 0;
    // Makes the wait under way, or the next one, return at once; for anyThread only.
    virtual void wake() = 0;

protected:
    // timeout as poll and epoll_wait take it: -1 for none, else 0 to INT_MAX.
    static int milliseconds(std::optional<std::chrono::milliseconds> timeout);
};

} // namespace telvina
