/*
 * Runs a small state machine per extension. begin or beginService moves the state from idle to a
 * wait, and waitForLoop sleeps on it. A notification takes the request's number from
 * waitingRequest before its line goes out and hands it to setNotificationAfterWait or
 * confirmService, which replace the wait with the recorded kind and wake the sleeper. finish must
 * follow every successful begin, after a timeout too, because the state leaves a recorded kind or
 * an unanswered wait for idle only there, and a new request starts only from idle.
 */
#include "cCallControlWaits.h"

#include <chrono>

namespace telvina {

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
    // Another thread may have created the value between the two locks. The subscript then finds
    // its entry and the test below keeps it, so references already handed out stay good.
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

bool cCallControlWaits::start(st_RequestState& state, uint8_t waiting) {
    uint8_t expected = idle;
    // Succeeds only from idle, so a request whose answer is recorded but not yet finished also
    // refuses a new one.
    if (!state.value.compare_exchange_strong(expected, waiting)) return false;
    // Counted only on success, so the first request is number 1 and 0 stays free to mean that none
    // waits.
    ++state.begun;
    return true;
}

bool cCallControlWaits::begin(const std::string& extension) {
    st_RequestState& state = requestState(extension);
    std::lock_guard<std::mutex> guard(state.mutex);
    return start(state, waitingForReport);
}

bool cCallControlWaits::beginService(const std::string& extension, const st_PendingService& asked) {
    st_RequestState& state = requestState(extension);
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!start(state, waitingForService)) return false;
    // Written in the same hold of the mutex as the change of state, so a confirmation cannot be
    // compared with an earlier request's kind. A refused request leaves the pending one's data
    // alone.
    state.pending = asked;
    return true;
}

uint64_t cCallControlWaits::waitingRequest(const std::string& extension) const {
    const st_RequestState* state = existingState(extension);
    if (state == nullptr) return 0;
    std::lock_guard<std::mutex> guard(state->mutex);
    const uint8_t value = state->value.load();
    // Once a notification has recorded its kind the value is neither wait, so this gives 0 even
    // before finish.
    return value == waitingForReport || value == waitingForService ? state->begun : 0;
}

std::optional<st_PendingService> cCallControlWaits::pendingService(const std::string& extension) const {
    const st_RequestState* state = existingState(extension);
    if (state == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> guard(state->mutex);
    if (state->value.load() != waitingForService) return std::nullopt;
    return state->pending;
}

void cCallControlWaits::finish(const std::string& extension) {
    st_RequestState& state = requestState(extension);
    std::lock_guard<std::mutex> guard(state.mutex);
    // No request number is checked here, so only the request that began may call this; another
    // caller would free the state under it. The count begun is kept, so that old numbers stay
    // recognisable.
    state.pending = {};
    state.value.store(idle);
}

bool cCallControlWaits::waitForLoop(const std::string& extension, ePhoneRequest kind, uint32_t timeout) {
    if (timeout == 0) return false;
    st_RequestState& state = requestState(extension);
    // A fixed deadline, so early wake-ups do not lengthen the wait; the steady clock ignores
    // changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    const uint8_t recorded = valueOf(kind);
    std::unique_lock<std::mutex> guard(state.mutex);
    // The condition is tested before the first sleep, so a notification recorded between begin and
    // this call still counts.
    return state.changed.wait_until(guard, deadline, [&state, recorded] { return state.value.load() == recorded; });
}

cCallControlWaits::st_RequestState* cCallControlWaits::existingState(const std::string& extension) const {
    std::shared_lock<std::shared_mutex> guard(tableMutex);
    auto found = notifications.find(extension);
    return found == notifications.end() ? nullptr : found->second.get(); // entries are never erased
}

bool cCallControlWaits::record(st_RequestState& state, uint8_t waiting, ePhoneRequest kind, uint64_t request) {
    {
        // Under the mutex the change is ordered before a waiter's next look at the state, so the
        // wake-up cannot fall between its look and its sleep.
        std::lock_guard<std::mutex> announce(state.mutex);
        // Drops late notifications: if one took number 4 and request 5 has begun since, 4 does not
        // match 5 and request 5 goes on waiting.
        if (request == 0 || state.begun != request) return false;
        if (waiting == waitingForService && state.pending.kind != kind) return false;
        // The first matching notification wins. A second one with the same number finds the
        // recorded kind instead of the wait and changes nothing.
        if (!state.value.compare_exchange_strong(waiting, valueOf(kind))) return false;
    }
    state.changed.notify_all();
    return true;
}

void cCallControlWaits::setNotificationAfterWait(const std::string& extension, ePhoneRequest kind, uint64_t waiting) {
    // No state: no request was ever sent, so none waits.
    if (st_RequestState* state = existingState(extension)) record(*state, waitingForReport, kind, waiting);
}

void cCallControlWaits::confirmService(const std::string& extension, ePhoneRequest kind, uint64_t waiting) {
    if (st_RequestState* state = existingState(extension)) record(*state, waitingForService, kind, waiting);
}

bool cCallControlWaits::held(const std::string& extension) { return heldCall(extension).load(); }

void cCallControlWaits::setHeld(const std::string& extension, bool isHeld) { heldCall(extension).store(isHeld); }

std::string cCallControlWaits::transferTarget(const std::string& extension) const {
    std::shared_lock<std::shared_mutex> guard(tableMutex);
    auto found = transferTargets.find(extension);
    // A target never set and one stored as empty read the same to the caller.
    return found == transferTargets.end() ? "" : found->second;
}

void cCallControlWaits::setTransferTarget(const std::string& extension, const std::string& number) {
    std::unique_lock<std::shared_mutex> guard(tableMutex);
    transferTargets[extension] = number;
}

std::optional<bool> cCallControlWaits::doNotDisturb(const std::string& extension) const {
    std::shared_lock<std::shared_mutex> guard(tableMutex);
    auto found = doNotDisturbStates.find(extension);
    // Unlike the transfer target, a missing entry stays distinct from a stored false.
    return found == doNotDisturbStates.end() ? std::nullopt : std::optional<bool>(found->second);
}

void cCallControlWaits::setDoNotDisturb(const std::string& extension, bool on) {
    std::unique_lock<std::shared_mutex> guard(tableMutex);
    doNotDisturbStates[extension] = on;
}

} // namespace telvina
