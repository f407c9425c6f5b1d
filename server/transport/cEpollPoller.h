// cPoller by epoll, with an eventfd for wake. Every epoll call of the server is in this file pair.
//
// Threads: as cPoller; the descriptors are fixed from construction to destruction.
#pragma once

#include "cPoller.h"

namespace telvina {

class cEpollPoller : public cPoller {
public:
    // Both descriptors, or -1 in each with the system's reason in error.
    explicit cEpollPoller(std::string& error);
    ~cEpollPoller() override;
    cEpollPoller(const cEpollPoller&) = delete;
    cEpollPoller& operator=(const cEpollPoller&) = delete;

    bool ready() const { return epollFd >= 0; }

    bool watch(int socket, eWant want, uint64_t token) override;
    void forget(int socket) override;
    std::size_t wait(uint64_t* tokens, std::size_t capacity, std::optional<std::chrono::milliseconds> timeout) override;
    void wake() override;

private:
    int epollFd = -1;
    int wakeFd = -1; // an eventfd, watched for ever; wake adds to it, wait empties it
};

} // namespace telvina
