#include "STMonitoredDevices.h"

namespace telvina {

bool STMonitoredDevices::contains(const std::string& device) const {
    SMutexLocker hold(mutex);
    return states.count(device) > 0;
}

void STMonitoredDevices::add(const std::string& device) {
    SMutexLocker hold(mutex);
    states[device] = 0;
}

void STMonitoredDevices::remove(const std::string& device) {
    SMutexLocker hold(mutex);
    states.erase(device);
    lastNumbers.erase(device);
}

void STMonitoredDevices::clear() {
    SMutexLocker hold(mutex);
    states.clear();
    lastNumbers.clear();
}

std::vector<std::string> STMonitoredDevices::devices() const {
    std::vector<std::string> list;
    SMutexLocker hold(mutex);
    for (const auto& entry : states) list.push_back(entry.first);
    return list;
}

void STMonitoredDevices::setState(const std::string& device, int state) {
    SMutexLocker hold(mutex);
    auto found = states.find(device);
    if (found != states.end()) found->second = state;
}

bool STMonitoredDevices::hasState(const std::string& device, int state) const {
    SMutexLocker hold(mutex);
    auto found = states.find(device);
    return found != states.end() && found->second == state;
}

void STMonitoredDevices::setLastNumber(const std::string& device, uint64_t number) {
    SMutexLocker hold(mutex);
    if (states.count(device) > 0) lastNumbers[device] = number;
}

uint64_t STMonitoredDevices::lastNumber(const std::string& device) const {
    SMutexLocker hold(mutex);
    auto found = lastNumbers.find(device);
    return found == lastNumbers.end() ? 0 : found->second;
}

void STMonitoredDevices::forgetNumbers() {
    SMutexLocker hold(mutex);
    lastNumbers.clear();
}

} // namespace telvina
