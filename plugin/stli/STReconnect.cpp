/*
 * Keeps a worker thread asleep until a loss is reported, then calls attempt after growing pauses
 * until it succeeds, reconnecting is switched off or stop is called. The flags lost, on and
 * stopping are changed under mutex.
 */
#include "STReconnect.h"

#include <algorithm>

namespace telvina {

std::chrono::seconds STReconnect::delayBefore(int attempt) {
    // Attempts 0 to 4 wait 1, 2, 4, 8 and 16 seconds, later ones 30; max keeps a negative attempt
    // from being a shift count.
    return attempt < 5 ? std::chrono::seconds(1 << std::max(attempt, 0)) : std::chrono::seconds(30);
}

void STReconnect::start() {
    if (running) return;
    {
        std::lock_guard hold(mutex);
        lost = stopping = false;
    }
    worker = std::thread(&STReconnect::run, this);
    running = true;
}

void STReconnect::stop() {
    if (!running) return;
    {
        std::lock_guard hold(mutex);
        stopping = true;
    }
    wake.notify_all();
    // Waits out an attempt already under way, so the caller must not hold a lock that attempt
    // needs.
    worker.join();
    running = false;
}

void STReconnect::connectionLost() {
    {
        std::lock_guard hold(mutex);
        lost = true;
    }
    wake.notify_all();
}

void STReconnect::setEnabled(bool enabled) {
    {
        std::lock_guard hold(mutex);
        on = enabled;
    }
    wake.notify_all();
}

void STReconnect::run() {
    std::unique_lock hold(mutex);
    for (;;) {
        wake.wait(hold, [this] { return stopping || (lost && on); });
        if (stopping || !tryUntilBack(hold)) return;
    }
}

bool STReconnect::tryUntilBack(std::unique_lock<std::mutex>& hold) {
    for (int number = 0;; ++number) {
        wake.wait_for(hold, delayBefore(number), [this] { return stopping || !on; });
        if (stopping) return false;
        if (!on) return true; // the loss stays noted: switched on again, trying starts over

        // A loss reported from here on is one of the connection this attempt makes.
        lost = false;
        // Unlocked, so that connectionLost, setEnabled and stop do not block while the attempt
        // runs.
        hold.unlock();
        const bool back = attempt();
        hold.lock();
        if (back) return true;
    }
}

} // namespace telvina
