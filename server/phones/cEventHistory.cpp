/*
 * Keeps for each device a bounded queue of numbered lines, its current calls and a queue of
 * deliveries still to run. record does the numbering, the change of calls, the storing and the
 * queueing in one hold of the device's mutex, then lets a single thread run the deliveries without
 * it. resume builds a client's replay from the same queue under the same mutex, and snapshot
 * copies the calls. The limits are applied when a line is recorded or a client resumes, not by a
 * timer.
 */
#include "cEventHistory.h"

#include "PhoneWords.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

namespace telvina {

namespace {

using Calls = std::vector<st_CallSnapshot>;

// Calls are told apart by the remote party alone; the local one is not compared.
Calls::iterator callWith(Calls& calls, const std::string& remote) {
    return std::find_if(calls.begin(), calls.end(), [&remote](const st_CallSnapshot& c) { return c.remote == remote; });
}

Calls::iterator callIn(Calls& calls, const char* state) {
    return std::find_if(calls.begin(), calls.end(), [state](const st_CallSnapshot& c) { return c.state == state; });
}

// The call of remote in the new state; a call the server never saw begin is added.
void setState(Calls& calls, const std::string& local, const std::string& remote, const char* state,
              const char* otherwiseFrom) {
    auto call = callWith(calls, remote);
    // The report may name the party differently from the stored call, so the first call in the
    // expected earlier state stands in. If "0200" is connected and a hold names "200", that call
    // becomes held and keeps "0200" as its remote.
    if (call == calls.end() && otherwiseFrom != nullptr) call = callIn(calls, otherwiseFrom);
    if (call == calls.end()) {
        calls.push_back({state, local, remote});
        return;
    }
    call->state = state;
}

} // namespace

void applyCallAction(Calls& calls, const std::string& action, const std::string& local, const std::string& remote) {
    const st_PhoneActionWords* words = actionNamed(action);
    if (words == nullptr) return; // a raw event changes no call
    switch (words->action) {
        case ePhoneAction::incomingCall:
        case ePhoneAction::calling:
            // Removing the old entry first leaves one call per remote and puts the new one at the
            // end, which keeps the list oldest first.
            if (auto call = callWith(calls, remote); call != calls.end()) calls.erase(call);
            calls.push_back({words->action == ePhoneAction::incomingCall ? "ringing" : "dialling", local, remote});
            break;
        case ePhoneAction::answerCall:
            setState(calls, local, remote, "connected", nullptr);
            break;
        case ePhoneAction::retrieveCall:
            setState(calls, local, remote, "connected", "held");
            break;
        case ePhoneAction::holdCall:
            setState(calls, local, remote, "held", "connected");
            break;
        case ePhoneAction::hangUp:
            // A hang-up that names no call the server knows ends them all rather than leave one that
            // no longer exists.
            if (auto call = callWith(calls, remote); call != calls.end())
                calls.erase(call);
            else
                calls.clear();
            break;
        case ePhoneAction::transferCall:
            calls.clear(); // the device leaves both calls of the transfer
            break;
        case ePhoneAction::conference:
            for (st_CallSnapshot& call : calls) call.state = "connected";
            break;
        case ePhoneAction::deflect: {
            // The call sent on is the ringing one, whichever party the report names.
            auto call = callWith(calls, remote);
            // When the named party is unknown or its call is not ringing, the first ringing call
            // is taken. With none ringing, nothing is removed.
            if (call == calls.end() || call->state != "ringing") call = callIn(calls, "ringing");
            if (call != calls.end()) calls.erase(call);
            break;
        }
        case ePhoneAction::doNotDisturbOn:
        case ePhoneAction::doNotDisturbOff:
        case ePhoneAction::forwardingOn:
        case ePhoneAction::forwardingOff:
            break; // features, not calls
    }
}

cEventHistory::cEventHistory(st_EventHistoryLimits limits)
    : maxEvents(limits.events), maxAgeMinutes(limits.age.count()) {}

void cEventHistory::setLimits(const st_EventHistoryLimits& limits) {
    // The two stores are separate, so a concurrent prune may pair the new count with the old age;
    // the next prune uses both new values.
    maxEvents.store(limits.events);
    maxAgeMinutes.store(limits.age.count());
}

cEventHistory::st_Device& cEventHistory::deviceOf(const std::string& device) {
    {
        std::shared_lock<std::shared_mutex> guard(tableMutex);
        if (auto found = devices.find(device); found != devices.end()) return *found->second;
    }
    std::unique_lock<std::shared_mutex> guard(tableMutex);
    // The entry may have been added between the two locks; it is then kept, with its history.
    std::unique_ptr<st_Device>& entry = devices[device];
    if (!entry) entry = std::make_unique<st_Device>();
    return *entry;
}

const cEventHistory::st_Device* cEventHistory::findDevice(const std::string& device) const {
    std::shared_lock<std::shared_mutex> guard(tableMutex);
    auto found = devices.find(device);
    return found == devices.end() ? nullptr : found->second.get();
}

void cEventHistory::prune(st_Device& entry, Clock::time_point now) const {
    const std::size_t events = maxEvents.load();
    // The default of 1000 events allows 256000 bytes of text. A single line longer than the limit
    // is dropped as well, which leaves the queue empty.
    const std::size_t bytes = events * bytesPerEvent;
    const Clock::time_point oldest = now - std::chrono::minutes(maxAgeMinutes.load());
    while (!entry.entries.empty() &&
           (entry.entries.size() > events || entry.lineBytes > bytes || entry.entries.front().at < oldest)) {
        entry.lineBytes -= entry.entries.front().line.size();
        entry.entries.pop_front();
    }
}

void cEventHistory::record(const std::string& device, const std::string& action, const std::string& local,
                           const std::string& remote, const std::string& line, Clock::time_point now,
                           const std::function<st_NumberedLine()>& numberLine) {
    st_Device& entry = deviceOf(device);
    {
        std::lock_guard<cBriefMutex> guard(entry.mutex);
        // Called under the lock so that the order of numbers is the order of storing. If it
        // throws, the device's history and calls are unchanged.
        st_NumberedLine numbered = numberLine();
        entry.newest = std::max(entry.newest, numbered.number);
        applyCallAction(entry.calls, action, local, remote);
        entry.entries.push_back({numbered.number, now, line});
        entry.lineBytes += line.size();
        // Pruned after the new line is added, so the limits hold on return. Should the line itself
        // go, newest still counts it and a resume reports it as lost.
        prune(entry, now);
        if (numbered.deliver) entry.deliveries.push_back(std::move(numbered.deliver));
        // A thread already delivering will pick this line up, since it looks at the queue again
        // under this mutex before it stops.
        if (entry.delivering || entry.deliveries.empty()) return;
        entry.delivering = true;
    }
    deliverInOrder(entry);
}

void cEventHistory::deliverInOrder(st_Device& entry) {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard<cBriefMutex> guard(entry.mutex);
            if (entry.deliveries.empty()) {
                // Cleared in the same hold that found the queue empty. Otherwise a line queued in
                // between would see a deliverer that is about to leave, and would wait for the
                // next record.
                entry.delivering = false;
                return;
            }
            next = std::move(entry.deliveries.front());
            entry.deliveries.pop_front();
        }
        // An exception here would leave delivering set, and the device's later lines would only
        // pile up in the queue.
        next();
    }
}

void cEventHistory::resume(const std::string& device, uint64_t after, Clock::time_point now,
                           const std::function<void(const st_Replay&)>& send) {
    st_Device& entry = deviceOf(device);
    std::lock_guard<cBriefMutex> guard(entry.mutex);
    prune(entry, now);
    st_Replay replay;
    if (after < entry.newest) {
        const uint64_t firstStored = entry.entries.empty() ? entry.newest + 1 : entry.entries.front().number;
        // With after 5 and 9 as the first stored number, 9 - 5 - 1 = 3 lines are lost: 6, 7 and 8.
        // With nothing stored and newest 12, firstStored is 13 and all 7 are lost. The comparison
        // keeps the unsigned subtraction from wrapping.
        replay.lost = firstStored > after + 1 ? firstStored - after - 1 : 0;
        for (const st_Entry& stored : entry.entries)
            if (stored.number > after) replay.events.push_back({stored.number, stored.line});
    }
    // Called for an empty replay too, since a client that missed nothing must still be subscribed.
    send(replay);
}

std::vector<st_CallSnapshot> cEventHistory::snapshot(const std::string& device) const {
    const st_Device* entry = findDevice(device);
    if (entry == nullptr) return {};
    std::lock_guard<cBriefMutex> guard(entry->mutex);
    return entry->calls;
}

const std::string& eventEpoch() {
    // Random rather than the start time, which a clock set back could repeat.
    static const std::string epoch = [] {
        unsigned char bytes[8] = {};
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            const auto now = std::chrono::system_clock::now().time_since_epoch().count();
            // Without random bytes the clock's count fills the array, lowest byte first.
            for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
        }
        char text[2 * sizeof bytes + 1];
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator takes the 17th character.
        for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
        return std::string(text);
    }();
    return epoch;
}

} // namespace telvina
