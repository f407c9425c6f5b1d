#include "cCallControlWaits.h"

#include <chrono>

namespace {

// The value of extension in table, created (zero) on first use. Values are never erased, so the
// reference stays valid without the lock.
template <typename T>
T& perExtension(std::shared_mutex& mutex, std::unordered_map<std::string, std::unique_ptr<T>>& table,
                const std::string& extension) {
    {
        std::shared_lock<std::shared_mutex> guard(mutex);
        auto found = table.find(extension);
        if (found != table.end()) return *found->second;
    }
    std::unique_lock<std::shared_mutex> guard(mutex);
    std::unique_ptr<T>& slot = table[extension];
    if (!slot) slot = std::make_unique<T>();
    return *slot;
}

} // namespace

cCallControlWaits::st_RequestState& cCallControlWaits::requestState(const std::string& extension) {
    return perExtension(tableMutex, notifications, extension);
}

std::atomic<bool>& cCallControlWaits::heldCall(const std::string& extension) {
    return perExtension(tableMutex, heldCalls, extension);
}

bool cCallControlWaits::begin(const std::string& extension) {
    uint8_t idle = notifyNone;
    return requestState(extension).value.compare_exchange_strong(idle, notifyWaiting);
}

void cCallControlWaits::finish(const std::string& extension) { requestState(extension).value.store(notifyNone); }

bool cCallControlWaits::waitForLoop(const std::string& extension, notifyEnum value, uint32_t timeout) {
    if (timeout == 0) return false;
    st_RequestState& state = requestState(extension);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    std::unique_lock<std::mutex> guard(state.mutex);
    return state.changed.wait_until(guard, deadline, [&state, value] { return state.value.load() == value; });
}

void cCallControlWaits::setNotificationAfterWait(const std::string& extension, notifyEnum kind) {
    st_RequestState* state = nullptr;
    {
        std::shared_lock<std::shared_mutex> guard(tableMutex);
        auto found = notifications.find(extension);
        if (found == notifications.end()) return; // no request was ever sent, so none waits
        state = found->second.get();              // entries are never erased
    }
    uint8_t waiting = notifyWaiting;
    if (!state->value.compare_exchange_strong(waiting, kind)) return;
    // Taking the mutex orders the change before a waiter's next look at the state, so the wake-up
    // cannot fall between its look and its sleep.
    { std::lock_guard<std::mutex> announce(state->mutex); }
    state->changed.notify_all();
}

bool cCallControlWaits::held(const std::string& extension) { return heldCall(extension).load(); }

void cCallControlWaits::setHeld(const std::string& extension, bool isHeld) { heldCall(extension).store(isHeld); }

std::string cCallControlWaits::transferTarget(const std::string& extension) const {
    std::shared_lock<std::shared_mutex> guard(tableMutex);
    auto found = transferTargets.find(extension);
    return found == transferTargets.end() ? "" : found->second;
}

void cCallControlWaits::setTransferTarget(const std::string& extension, const std::string& number) {
    std::unique_lock<std::shared_mutex> guard(tableMutex);
    transferTargets[extension] = number;
}
