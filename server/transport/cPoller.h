// Readiness of sockets for the threads that wait on many at once (the session loop, the output
// drainer), behind one small interface so that another system's mechanism can stand in for the
// one used here (cEpollPoller): kqueue, or poll().
//
// Every watch is one-shot: a socket is reported once when it is ready for what was asked (or
// failed, or its peer hung up), then not again until it is watched anew. So one report hands the
// socket to exactly one thread, and a socket that still holds data when it is watched again is
// reported again at once.
//
// Threads: watch, forget and wake may be called from any thread, wait from one thread at a time.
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
    enum class eWant : uint8_t { read, write };

    virtual ~cPoller() = default;

    // The mechanism of this system; null with the system's reason in error.
    static std::unique_ptr<cPoller> create(std::string& error);

    // Reports socket once, as token, when it is ready for want; watching a socket again re-arms it
    // with the new want and token. False when the system refused (errno tells why).
    virtual bool watch(int socket, eWant want, uint64_t token) = 0;
    // Stops watching socket; to be called before the socket is closed.
    virtual void forget(int socket) = 0;
    // Waits until a watched socket is ready, wake is called or timeout has passed (none: no
    // limit); the tokens of the ready sockets, at most capacity of them, and their count.
    virtual std::size_t wait(uint64_t* tokens, std::size_t capacity,
                             std::optional<std::chrono::milliseconds> timeout) = 0;
    // Makes the wait under way, or the next one, return at once.
    virtual void wake() = 0;
};

} // namespace telvina
