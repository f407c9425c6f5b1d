// cPoller by epoll, with a wake descriptor watched for ever (anyThread). Every epoll call of the server is in
// this file pair.
//
// Threads: as cPoller; the descriptors are fixed from construction to destruction.
#pragma once

#include "cPoller.h"
#include "cWakeDescriptor.h"

namespace telvina {

class cEpollPoller : public cPoller {
public:
    // Both descriptors, or not ready() with the system's reason in error.
    cEpollPoller(std::string& error, eUse use);
    ~cEpollPoller() override;
    cEpollPoller(const cEpollPoller&) = delete;
    cEpollPoller& operator=(const cEpollPoller&) = delete;

    bool ready() const { return epollFd >= 0; }

    bool watch(int socket, eWant want, uint64_t token) override;
    void forget(int socket) override;
    std::size_t wait(st_Ready* ready, std::size_t capacity, std::optional<std::chrono::milliseconds> timeout) override;
    void wake() override;

private:
    int epollFd = -1;
    std::optional<cWakeDescriptor> wakeUp; // anyThread: wake makes it readable, wait drains it
};

} // namespace telvina
