// The recent event lines of each phone, numbered as its DeviceInformation lines count them, so
// that a client that lost its connection can be given what it missed (MonitorResume); and the
// calls each phone has now, as its notifications left them (SnapshotDevice).
//
// Bounds: per device at most limits.events lines, none older than limits.age, and at most
// limits.events * bytesPerEvent bytes of line text (a phone that sends long parties keeps fewer).
//
// Threads: session threads (and accept loops) record notifications, resume clients and take
// snapshots concurrently. tableMutex guards the structure of devices (shared to find a device,
// exclusive to add one; an entry is never erased, so it stays valid after the lock is left). Each
// st_Device has its own mutex, which guards its fields and is held while a line is numbered (and
// who gets it is fixed) and while a resumed client is given its lines and subscribed; the line's
// delivery follows after the lock, one thread at a time per device (delivering) in the order of
// the numbers. So the device's lines reach every client in the order of their numbers, none falls
// between a replay and the subscription that follows it (a client subscribed by a resume gets the
// lines numbered after it, and the replay holds those before), and no client is written to under
// the lock. The limits are atomic: a reload may change them while lines are recorded.
#pragma once

#include "cBriefMutex.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace telvina {

struct st_EventHistoryLimits {
    std::size_t events = 1000;
    std::chrono::minutes age{10};
};

struct st_StoredEvent {
    uint64_t number;
    std::string line; // without CR LF
};

// What a client that saw every event up to some number has missed.
struct st_Replay {
    uint64_t lost = 0;                  // events after that number that the history no longer holds
    std::vector<st_StoredEvent> events; // the stored ones, in order
};

// What a line's numbering gives: its number, and what delivers it (none: nothing to deliver).
struct st_NumberedLine {
    st_NumberedLine(uint64_t lineNumber = 0, std::function<void()> delivery = {})
        : number(lineNumber), deliver(std::move(delivery)) {}
    uint64_t number;
    std::function<void()> deliver;
};

// One call of a device, as "Snapshot <device> <state> <local> <remote>" names it.
struct st_CallSnapshot {
    std::string state; // ringing, dialling, connected or held
    std::string local;
    std::string remote;

    bool operator==(const st_CallSnapshot& other) const = default;
};

class cEventHistory {
public:
    using Clock = std::chrono::steady_clock;
    // Line text kept per allowed event, on average: several times a usual event line.
    static constexpr std::size_t bytesPerEvent = 256;

    explicit cEventHistory(st_EventHistoryLimits limits = {});
    void setLimits(const st_EventHistoryLimits& limits);

    // One event line of a phone's notification (action, parties). numberLine gives the line its
    // number under the device's lock, with its delivery: the line is stored under that number, the
    // device's calls follow the action, and the delivery runs after the lock, in the order of the
    // numbers, on this thread or on the one that delivers the device's lines already (so a burst
    // of one phone's notifications on many threads waits for no one's delivery). A delivery must
    // not throw.
    void record(const std::string& device, const std::string& action, const std::string& local,
                const std::string& remote, const std::string& line, Clock::time_point now,
                const std::function<st_NumberedLine()>& numberLine);
    // Under the device's lock: what a client that saw every event up to after has missed, given to
    // send, which writes it and subscribes the client.
    void resume(const std::string& device, uint64_t after, Clock::time_point now,
                const std::function<void(const st_Replay&)>& send);
    // The calls of device now, oldest first.
    std::vector<st_CallSnapshot> snapshot(const std::string& device) const;

private:
    struct st_Entry {
        uint64_t number;
        Clock::time_point at;
        std::string line;
    };
    struct st_Device {
        mutable cBriefMutex mutex;    // guards the fields below
        std::deque<st_Entry> entries; // oldest first
        std::size_t lineBytes = 0;    // the text of entries
        uint64_t newest = 0;          // the number of the device's last line, stored or not
        std::vector<st_CallSnapshot> calls;
        std::deque<std::function<void()>> deliveries; // of lines numbered, not yet delivered, in order
        bool delivering = false;                      // a thread runs the deliveries
    };
    // Runs the device's deliveries until none is left; the thread that does so holds delivering.
    static void deliverInOrder(st_Device& entry);

    st_Device& deviceOf(const std::string& device);
    const st_Device* findDevice(const std::string& device) const;
    // Drops what is beyond the limits; the device's mutex held.
    void prune(st_Device& entry, Clock::time_point now) const;

    std::atomic<std::size_t> maxEvents;
    std::atomic<std::chrono::minutes::rep> maxAgeMinutes;
    mutable std::shared_mutex tableMutex; // guards the structure of devices
    std::unordered_map<std::string, std::unique_ptr<st_Device>> devices;
};

// How the calls of a device change with one notification's action (a pure function).
void applyCallAction(std::vector<st_CallSnapshot>& calls, const std::string& action, const std::string& local,
                     const std::string& remote);

// A value that differs at every start of the server, in which event numbers count.
const std::string& eventEpoch();

} // namespace telvina
