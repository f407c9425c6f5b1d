/*
 * Turns one-shot watches into epoll registrations that carry the caller's token, and their events
 * back into tokens. After a report the registration stays in the epoll set, disabled, until watch
 * arms it again or forget removes it. The wake descriptor, when there is one, sits in the same set
 * without EPOLLONESHOT, so it needs no re-arming; wait drains it and does not report it.
 */
#include "cEpollPoller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace telvina {

namespace {

// The token of the wake descriptor; no watch is given it (the session loop counts up from 1, the
// drainer uses socket numbers, the accept loops small indexes and addresses).
constexpr uint64_t wakeToken = UINT64_MAX;
constexpr std::size_t maxEvents = 256;

uint32_t eventsOf(cPoller::eWant want) {
    switch (want) {
        case cPoller::eWant::read:
            return EPOLLIN | EPOLLRDHUP;
        case cPoller::eWant::write:
            return EPOLLOUT;
        case cPoller::eWant::readOrWrite:
            break;
    }
    return EPOLLIN | EPOLLRDHUP | EPOLLOUT;
}

} // namespace

cEpollPoller::cEpollPoller(std::string& error, eUse use) {
    if (use == eUse::anyThread) wakeUp.emplace();
    // When the wake descriptor could not be made, epoll_create1 is not called, so it cannot
    // overwrite errno before strerror reads it.
    epollFd = !wakeUp || wakeUp->ready() ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeToken;
    if (epollFd >= 0 && (!wakeUp || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeUp->fd(), &event) == 0)) return;
    error = std::strerror(errno);
    if (epollFd >= 0) ::close(epollFd);
    epollFd = -1;
}

cEpollPoller::~cEpollPoller() {
    if (epollFd >= 0) ::close(epollFd);
}

bool cEpollPoller::watch(int socket, eWant want, uint64_t token) {
    epoll_event event{};
    event.events = eventsOf(want) | EPOLLONESHOT;
    event.data.u64 = token;
    // Modifying comes first because a socket reported earlier is still registered; ENOENT means it
    // is new to the set and has to be added.
    if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, socket, &event) == 0) return true;
    return errno == ENOENT && ::epoll_ctl(epollFd, EPOLL_CTL_ADD, socket, &event) == 0;
}

void cEpollPoller::forget(int socket) { ::epoll_ctl(epollFd, EPOLL_CTL_DEL, socket, nullptr); }

std::size_t cEpollPoller::wait(st_Ready* ready, std::size_t capacity,
                               std::optional<std::chrono::milliseconds> timeout) {
    epoll_event events[maxEvents];
    const int wanted = static_cast<int>(std::min(capacity, maxEvents));
    const int reported = ::epoll_wait(epollFd, events, wanted, milliseconds(timeout));
    std::size_t count = 0;
    // An interrupted or failed epoll_wait gives -1, so the loop is skipped and the caller sees 0,
    // as after a timeout or a mere wake.
    for (int i = 0; i < reported; ++i) {
        if (events[i].data.u64 == wakeToken) {
            wakeUp->drain();
            continue;
        }
        const bool hungUp = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        ready[count++] = st_Ready{events[i].data.u64, hungUp};
    }
    return count;
}

void cEpollPoller::wake() { wakeUp->wake(); }

} // namespace telvina
