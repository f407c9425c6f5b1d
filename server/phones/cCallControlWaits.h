// The call-control waits: per extension, the state of its call-control request, on which the
// request waits until the phone's notification confirms it, what a waiting service request asked,
// the two facts that a transfer spans (whether a call is held, and the number dialled to transfer
// it to), and whether do-not-disturb is on as the phone last reported it.
//
// One of the six requests waits for the first notification that records a value; a service
// request waits for the one notification that confirms its own kind, whatever comes before it.
//
// Threads: session threads run requests and record notifications concurrently. tableMutex guards
// the structure of the tables; a value is created on first use, never erased, and reached by
// reference after the lock (request states and hold flags) or copied under it (transfer targets,
// do-not-disturb states). In a request state, value is atomic and mutex guards the wait itself and
// pending: a change of value is announced under it, so no waiter misses it. No lock is held while
// a request waits.
#pragma once

#include "PhoneServices.h"
#include "PhoneSettings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

class cCallControlWaits {
public:
    // Marks a request of extension as waiting; false when another one is pending.
    bool begin(const std::string& extension);
    // The same for a service request, which only the confirmation of its own kind ends.
    bool beginService(const std::string& extension, const st_PendingService& asked);
    // What the service request that waits for extension asked; nothing when none waits.
    std::optional<st_PendingService> pendingService(const std::string& extension) const;
    // The request of extension has been answered: the next may begin.
    void finish(const std::string& extension);
    // Sleeps until a notification records value for extension, or timeout seconds have passed
    // (at once for 0); true when it was recorded.
    bool waitForLoop(const std::string& extension, notifyEnum value, uint32_t timeout);
    // Records what a notification confirms, when one of the six requests of extension waits, and
    // wakes it.
    void setNotificationAfterWait(const std::string& extension, notifyEnum kind);
    // Records a service's confirmation, when a service request of that kind waits, and wakes it.
    void confirmService(const std::string& extension, notifyEnum kind);

    bool held(const std::string& extension);
    void setHeld(const std::string& extension, bool held);
    // The number a MakeCall dialled while a call was held; empty when there is none.
    std::string transferTarget(const std::string& extension) const;
    void setTransferTarget(const std::string& extension, const std::string& number);
    // Do-not-disturb as the phone last reported it; nothing before its first report.
    std::optional<bool> doNotDisturb(const std::string& extension) const;
    void setDoNotDisturb(const std::string& extension, bool on);

private:
    struct st_RequestState {
        std::atomic<uint8_t> value{notifyNone};
        mutable std::mutex mutex;
        std::condition_variable changed;
        st_PendingService pending; // while value is notifyWaitingForService
    };

    st_RequestState& requestState(const std::string& extension);
    // The state of extension, or null when no request was ever sent for it.
    st_RequestState* existingState(const std::string& extension) const;
    // Changes the state from waiting to kind and wakes the waiter; false when it was not waiting.
    static bool record(st_RequestState& state, uint8_t waiting, notifyEnum kind);
    std::atomic<bool>& heldCall(const std::string& extension);

    mutable std::shared_mutex tableMutex; // guards the structure of the tables below
    std::unordered_map<std::string, std::unique_ptr<st_RequestState>> notifications;
    std::unordered_map<std::string, std::unique_ptr<std::atomic<bool>>> heldCalls;
    std::unordered_map<std::string, std::string> transferTargets;
    std::unordered_map<std::string, bool> doNotDisturbStates;
};
