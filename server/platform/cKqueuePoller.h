// cPoller by kqueue (macOS, the BSDs): a watch is an EV_ONESHOT read or write filter, or both
// for readOrWrite, with the token as the event's user data; the wake descriptor (anyThread) is a
// read filter that stays. armed keeps what each watch wants, so that a readOrWrite watch is reported once
// although two filters stand for it.
//
// Threads: as cPoller. mutex guards armed; the queue is fixed from construction to destruction.
#pragma once

#include "cPoller.h"
#include "cWakeDescriptor.h"

#include <sys/event.h>

#include <mutex>
#include <optional>
#include <unordered_map>

namespace telvina {

class cKqueuePoller : public cPoller {
public:
    // Not ready() when the queue or the wake descriptor could not be made, with the reason in error.
    cKqueuePoller(std::string& error, eUse use);
    ~cKqueuePoller() override;
    cKqueuePoller(const cKqueuePoller&) = delete;
    cKqueuePoller& operator=(const cKqueuePoller&) = delete;

    bool ready() const { return queue >= 0; }

    bool watch(int socket, eWant want, uint64_t token) override;
    void forget(int socket) override;
    std::size_t wait(st_Ready* ready, std::size_t capacity, std::optional<std::chrono::milliseconds> timeout) override;
    void wake() override;

private:
    // Hands the two changes to the queue; false with errno for the first that failed, where a
    // delete of a filter that was not there is no failure.
    bool change(struct kevent (&changes)[2]);
    // The one filter other than filter that stands for a readOrWrite watch of socket goes.
    void dropOther(int socket, short filter);

    int queue = -1;
    std::optional<cWakeDescriptor> wakeUp; // anyThread
    std::mutex mutex;
    std::unordered_map<int, eWant> armed; // by socket, the watches not reported yet
};

} // namespace telvina
