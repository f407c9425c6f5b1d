#include "cPhoneCheckSchedule.h"

#include <utility>

namespace telvina {

cPhoneCheckSchedule::cPhoneCheckSchedule(std::function<void()> checkPass) : pass(std::move(checkPass)) {}

cPhoneCheckSchedule::~cPhoneCheckSchedule() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
}

void cPhoneCheckSchedule::schedule(std::chrono::seconds newInterval) {
    {
        std::lock_guard lock(mutex);
        interval = newInterval;
        requested = true;
        if (!thread.joinable()) thread = std::thread([this] { run(); });
    }
    wake.notify_all();
}

void cPhoneCheckSchedule::run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        const auto due = [this] { return requested || stopping; };
        if (interval.count() > 0) {
            wake.wait_for(lock, interval, due);
        } else {
            wake.wait(lock, due);
        }
        if (stopping) break;
        requested = false;
        lock.unlock();
        pass();
        lock.lock();
    }
}

} // namespace telvina
