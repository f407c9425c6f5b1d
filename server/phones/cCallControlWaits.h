// The call-control waits: per extension, the state of its call-control request, on which the
// request waits until the phone's notification confirms it, and the two facts that a transfer
// spans: whether a call is held, and the number dialled to transfer it to.
//
// Threads: session threads run requests and record notifications concurrently. tableMutex guards
// the structure of the three tables; a value is created on first use, never erased, and reached
// by reference after the lock (request states and hold flags) or copied under it (transfer
// targets). In a request state, value is atomic and mutex guards nothing but the wait itself: a
// change of value is announced under it, so no waiter misses it. No lock is held while a request
// waits.
#pragma once

#include "PhoneSettings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

class cCallControlWaits {
public:
    // Marks a request of extension as waiting; false when another one is pending.
    bool begin(const std::string& extension);
    // The request of extension has been answered: the next may begin.
    void finish(const std::string& extension);
    // Sleeps until a notification records value for extension, or timeout seconds have passed
    // (at once for 0); true when it was recorded.
    bool waitForLoop(const std::string& extension, notifyEnum value, uint32_t timeout);
    // Records what a notification confirms, when a request of extension waits, and wakes it.
    void setNotificationAfterWait(const std::string& extension, notifyEnum kind);

    bool held(const std::string& extension);
    void setHeld(const std::string& extension, bool held);
    // The number a MakeCall dialled while a call was held; empty when there is none.
    std::string transferTarget(const std::string& extension) const;
    void setTransferTarget(const std::string& extension, const std::string& number);

private:
    struct st_RequestState {
        std::atomic<uint8_t> value{notifyNone};
        std::mutex mutex;
        std::condition_variable changed;
    };

    st_RequestState& requestState(const std::string& extension);
    std::atomic<bool>& heldCall(const std::string& extension);

    mutable std::shared_mutex tableMutex; // guards the structure of the tables below
    std::unordered_map<std::string, std::unique_ptr<st_RequestState>> notifications;
    std::unordered_map<std::string, std::unique_ptr<std::atomic<bool>>> heldCalls;
    std::unordered_map<std::string, std::string> transferTargets;
};
