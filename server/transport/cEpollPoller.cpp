#include "cEpollPoller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace telvina {

namespace {

// The token of the wake descriptor; no watch is given it (the session loop counts up from 1, the
// drainer uses socket numbers).
constexpr uint64_t wakeToken = UINT64_MAX;
constexpr std::size_t maxEvents = 256;

int timeoutMs(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return -1;
    return static_cast<int>(std::clamp<long long>(timeout->count(), 0, INT_MAX));
}

} // namespace

std::unique_ptr<cPoller> cPoller::create(std::string& error) {
    auto poller = std::make_unique<cEpollPoller>(error);
    if (!poller->ready()) return nullptr;
    return poller;
}

cEpollPoller::cEpollPoller(std::string& error) {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = epollFd >= 0 ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeToken;
    if (wakeFd >= 0 && ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) == 0) return;
    error = std::strerror(errno);
    if (wakeFd >= 0) ::close(wakeFd);
    if (epollFd >= 0) ::close(epollFd);
    wakeFd = epollFd = -1;
}

cEpollPoller::~cEpollPoller() {
    if (wakeFd >= 0) ::close(wakeFd);
    if (epollFd >= 0) ::close(epollFd);
}

bool cEpollPoller::watch(int socket, eWant want, uint64_t token) {
    epoll_event event{};
    event.events = (want == eWant::read ? EPOLLIN | EPOLLRDHUP : EPOLLOUT) | EPOLLONESHOT;
    event.data.u64 = token;
    if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, socket, &event) == 0) return true;
    return errno == ENOENT && ::epoll_ctl(epollFd, EPOLL_CTL_ADD, socket, &event) == 0;
}

void cEpollPoller::forget(int socket) { ::epoll_ctl(epollFd, EPOLL_CTL_DEL, socket, nullptr); }

std::size_t cEpollPoller::wait(uint64_t* tokens, std::size_t capacity,
                               std::optional<std::chrono::milliseconds> timeout) {
    epoll_event events[maxEvents];
    const int wanted = static_cast<int>(std::min(capacity, maxEvents));
    int ready = ::epoll_wait(epollFd, events, wanted, timeoutMs(timeout));
    std::size_t count = 0;
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.u64 != wakeToken) {
            tokens[count++] = events[i].data.u64;
            continue;
        }
        uint64_t wakes = 0;
        while (::read(wakeFd, &wakes, sizeof wakes) < 0 && errno == EINTR) {
        }
    }
    return count;
}

void cEpollPoller::wake() {
    const uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace telvina
