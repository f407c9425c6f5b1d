// cPoller by poll(), for the systems without a better mechanism: the watches are kept here and
// handed to poll afresh on each wait, with a wake descriptor first (anyThread). A watch made while
// a wait is under way wakes it, so that the next round polls the new socket too.
//
// Threads: as cPoller. mutex guards watches, generations and waiting; polled and pollGenerations
// belong to the thread in wait.
#pragma once

#include "cPoller.h"
#include "cWakeDescriptor.h"

#include <poll.h>

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace telvina {

class cPollPoller : public cPoller {
public:
    // Not ready() when the wake descriptor could not be made, with the system's reason in error.
    cPollPoller(std::string& error, eUse use);

    bool ready() const { return !wakeUp || wakeUp->ready(); }

    bool watch(int socket, eWant want, uint64_t token) override;
    void forget(int socket) override;
    std::size_t wait(st_Ready* ready, std::size_t capacity, std::optional<std::chrono::milliseconds> timeout) override;
    void wake() override;

private:
    struct st_Watch {
        short events;
        uint64_t token;
        // Tells a report of the watch that was polled from one made since for the same socket.
        uint64_t generation;
    };

    // The sockets to poll, the wake descriptor first (a negative descriptor, which poll skips,
    // when there is none).
    void snapshot();
    // The reports of the last poll, disarming each watch that is reported.
    std::size_t collect(st_Ready* ready, std::size_t capacity);

    std::optional<cWakeDescriptor> wakeUp; // anyThread
    std::mutex mutex;
    std::unordered_map<int, st_Watch> watches; // the armed watches, by socket
    uint64_t generations = 0;
    bool waiting = false; // a wait is in poll
    std::vector<pollfd> polled;
    std::vector<uint64_t> pollGenerations; // beside polled
};

} // namespace telvina
