/*
 * Keeps the armed watches in a map and builds a poll array from it for each wait. snapshot copies
 * the map under the mutex, poll runs without it, and collect compares the results with the map
 * again, because other threads may have watched or forgotten sockets meanwhile. A reported watch
 * leaves the map, which is what makes it one-shot.
 */
#include "cPollPoller.h"

#include <cerrno>
#include <cstring>

namespace telvina {

namespace {

// Linux tells a peer's end of sending apart from readable data; elsewhere the read finds it.
#ifdef POLLRDHUP
constexpr short peerEnded = POLLRDHUP;
#else
constexpr short peerEnded = 0;
#endif

short eventsOf(cPoller::eWant want) {
    switch (want) {
        case cPoller::eWant::read:
            return POLLIN | peerEnded;
        case cPoller::eWant::write:
            return POLLOUT;
        case cPoller::eWant::readOrWrite:
            break;
    }
    return POLLIN | peerEnded | POLLOUT;
}

} // namespace

cPollPoller::cPollPoller(std::string& error, eUse use) {
    if (use == eUse::anyThread) wakeUp.emplace();
    if (!ready()) error = std::strerror(errno);
}

bool cPollPoller::watch(int socket, eWant want, uint64_t token) {
    std::lock_guard<std::mutex> guard(mutex);
    // If a socket is polled as generation 3 and watched again as 4 meanwhile, collect skips the
    // old result and the next wait polls the new watch.
    watches[socket] = st_Watch{eventsOf(want), token, ++generations};
    // A poller for one thread has no wakeUp, but its only thread cannot be here while waiting is
    // true.
    if (waiting) wakeUp->wake();
    return true;
}

void cPollPoller::forget(int socket) {
    std::lock_guard<std::mutex> guard(mutex);
    watches.erase(socket);
}

std::size_t cPollPoller::wait(st_Ready* ready, std::size_t capacity, std::optional<std::chrono::milliseconds> timeout) {
    snapshot();
    const int reported = ::poll(polled.data(), polled.size(), milliseconds(timeout));
    std::lock_guard<std::mutex> guard(mutex);
    waiting = false;
    if (reported <= 0) return 0;
    // Without a wake descriptor the first entry has descriptor -1, for which poll leaves revents
    // at 0, so the empty wakeUp is not touched.
    if (polled.front().revents != 0) wakeUp->drain();
    return collect(ready, capacity);
}

void cPollPoller::wake() { wakeUp->wake(); }

void cPollPoller::snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    polled.assign(1, pollfd{wakeUp ? wakeUp->fd() : -1, POLLIN, 0});
    pollGenerations.assign(1, 0);
    for (const auto& [socket, watched] : watches) {
        polled.push_back(pollfd{socket, watched.events, 0});
        pollGenerations.push_back(watched.generation);
    }
    // Set under the same lock as the copy: a watch made before is in polled, and one made after
    // sees waiting and wakes the poll.
    waiting = true;
}

std::size_t cPollPoller::collect(st_Ready* ready, std::size_t capacity) {
    std::size_t count = 0;
    // Ready sockets beyond capacity keep their watches, so the next wait finds them again.
    for (std::size_t at = 1; at < polled.size() && count < capacity; ++at) {
        const pollfd& socket = polled[at];
        if (socket.revents == 0) continue;
        const auto found = watches.find(socket.fd);
        if (found == watches.end() || found->second.generation != pollGenerations[at]) continue;
        const uint64_t token = found->second.token;
        watches.erase(found);
        // A socket closed without forget would be reported for ever; epoll drops it the same way.
        if ((socket.revents & POLLNVAL) != 0) continue;
        ready[count++] = st_Ready{token, (socket.revents & (POLLHUP | POLLERR | peerEnded)) != 0};
    }
    return count;
}

} // namespace telvina
