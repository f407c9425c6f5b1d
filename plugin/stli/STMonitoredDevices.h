// The devices the STLI client has asked its server to monitor, each with its call state (0 when
// monitoring starts; the call-event dispatch sets and tests the others) and the number of the last
// event line the server numbered for it. Devices are kept in byte-wise ascending order.
//
// Threads: the host's thread adds and removes devices; the session's receive thread (the
// dispatch) sets and tests call states. Every member takes the one lock, for that member alone;
// callers may hold the dispatch's lock (taken before this one), never FMScript::schedulingMutex.
#pragma once

#include "SMutex.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace telvina {

class STMonitoredDevices {
public:
    bool contains(const std::string& device) const;
    // Adds the device, or puts it back to state 0 when it is there already.
    void add(const std::string& device);
    void remove(const std::string& device);
    void clear();
    std::vector<std::string> devices() const;

    // Only devices that are monitored have a call state: for any other device setState changes
    // nothing and hasState is false.
    void setState(const std::string& device, int state);
    bool hasState(const std::string& device, int state) const;

    // The number of the last event line of a monitored device that the server numbered (its
    // EventNumber line); 0 before one. forgetNumbers sets every device back to 0 (a server
    // whose numbers started again).
    void setLastNumber(const std::string& device, uint64_t number);
    uint64_t lastNumber(const std::string& device) const;
    void forgetNumbers();

private:
    mutable SMutex mutex;
    std::map<std::string, int> states;           // device -> call state; guarded by mutex
    std::map<std::string, uint64_t> lastNumbers; // device -> last event number; guarded by mutex
};

} // namespace telvina
