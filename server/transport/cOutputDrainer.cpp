#include "cOutputDrainer.h"

#include "cClientConnection.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

cOutputDrainer& cOutputDrainer::instance() {
    // Never destroyed: its thread runs until the process ends.
    static cOutputDrainer* drainer = new cOutputDrainer();
    return *drainer;
}

cOutputDrainer::cOutputDrainer() : epollFd(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epollFd < 0) throw std::runtime_error("The output drainer has no epoll descriptor");
    std::thread([this] { run(); }).detach();
}

bool cOutputDrainer::watch(std::shared_ptr<cClientConnection> connection) {
    const int fd = connection->socket();
    std::lock_guard<std::mutex> guard(mutex);
    watched[fd] = std::move(connection);
    // One-shot: each wake-up hands the writer role back to exactly one writeQueued.
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLONESHOT;
    event.data.fd = fd;
    if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event) == 0) return true;
    if (errno == ENOENT && ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0) return true;
    watched.erase(fd);
    return false;
}

void cOutputDrainer::run() {
    epoll_event events[64];
    for (;;) {
        const int ready = ::epoll_wait(epollFd, events, 64, -1);
        for (int i = 0; i < ready; ++i) {
            std::shared_ptr<cClientConnection> connection;
            {
                std::lock_guard<std::mutex> guard(mutex);
                auto found = watched.find(events[i].data.fd);
                if (found == watched.end()) continue;
                connection = std::move(found->second);
                watched.erase(found);
            }
            connection->writeQueued();
        }
    }
}
