// The call-control waits: per extension, the state of its call-control request, on which the
// request waits until the phone's notification confirms it, what a waiting service request asked,
// the two facts that a transfer spans (whether a call is held, and the number dialled to transfer
// it to), and whether do-not-disturb is on as the phone last reported it.
//
// One of the six requests waits for the first notification that records a value; a service
// request waits for the one notification that confirms its own kind, whatever comes before it.
// Either counts only a notification whose line went out while the request waited: a client may
// send its next request as soon as it reads a line, before that line's notification is recorded.
//
// Threads: session threads run requests and record notifications concurrently. tableMutex guards
// the structure of the tables; a value is created on first use, never erased, and reached by
// reference after the lock (request states and hold flags) or copied under it (transfer targets,
// do-not-disturb states). In a request state, value is atomic and mutex guards the wait itself,
// pending and the count of requests begun: a change of value is announced under it, so no waiter
// misses it. No lock is held while a request waits.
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

namespace telvina {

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
    // Sleeps until a notification records kind for extension, or timeout seconds have passed
    // (at once for 0); true when it was recorded.
    bool waitForLoop(const std::string& extension, ePhoneRequest kind, uint32_t timeout);
    // The request of extension that waits now, taken before a notification's line goes out and
    // handed to the two below; 0 when none waits.
    uint64_t waitingRequest(const std::string& extension) const;
    // Records what a notification confirms, when one of the six requests of extension waits and is
    // still the waiting one, and wakes it.
    void setNotificationAfterWait(const std::string& extension, ePhoneRequest kind, uint64_t waiting);
    // Records a service's confirmation, when a service request of that kind waits and is still
    // the waiting one, and wakes it.
    void confirmService(const std::string& extension, ePhoneRequest kind, uint64_t waiting);

    bool held(const std::string& extension);
    void setHeld(const std::string& extension, bool held);
    // The number a MakeCall dialled while a call was held; empty when there is none.
    std::string transferTarget(const std::string& extension) const;
    void setTransferTarget(const std::string& extension, const std::string& number);
    // Do-not-disturb as the phone last reported it; nothing before its first report.
    std::optional<bool> doNotDisturb(const std::string& extension) const;
    void setDoNotDisturb(const std::string& extension, bool on);

private:
    // A request state's value: idle (none), one of the two waits below, or the request kind that a
    // notification recorded.
    static constexpr uint8_t idle = static_cast<uint8_t>(ePhoneRequest::none);
    static constexpr uint8_t waitingForReport = 0xfe;  // one of the six requests was sent
    static constexpr uint8_t waitingForService = 0xff; // a service request was sent
    static constexpr uint8_t valueOf(ePhoneRequest kind) { return static_cast<uint8_t>(kind); }

    struct st_RequestState {
        std::atomic<uint8_t> value{idle};
        mutable std::mutex mutex;
        std::condition_variable changed;
        st_PendingService pending; // while value is waitingForService
        uint64_t begun = 0;        // the requests begun so far; the waiting one's number
    };

    st_RequestState& requestState(const std::string& extension);
    // The state of extension, or null when no request was ever sent for it.
    st_RequestState* existingState(const std::string& extension) const;
    // Marks the state as waiting; false when it was not idle. The state's mutex is held.
    static bool start(st_RequestState& state, uint8_t waiting);
    // Changes the state from waiting to kind and wakes the waiter; false when it was not waiting,
    // or not for the request numbered request.
    static bool record(st_RequestState& state, uint8_t waiting, ePhoneRequest kind, uint64_t request);
    std::atomic<bool>& heldCall(const std::string& extension);

    mutable std::shared_mutex tableMutex; // guards the structure of the tables below
    std::unordered_map<std::string, std::unique_ptr<st_RequestState>> notifications;
    std::unordered_map<std::string, std::unique_ptr<std::atomic<bool>>> heldCalls;
    std::unordered_map<std::string, std::string> transferTargets;
    std::unordered_map<std::string, bool> doNotDisturbStates;
};

} // namespace telvina
