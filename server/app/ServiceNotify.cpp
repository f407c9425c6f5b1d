/*
 * Sends state messages to systemd, gated by two values that the constructor fixes: enabled, and a
 * beat that stays zero when no pings are wanted. Ready, stopping and status messages test enabled;
 * heartbeat tests beat alone, which can be non-zero only when enabled is true. reportStatus loops
 * on a thread of its own and feeds status, which drops repeats.
 */
#include "ServiceNotify.h"

#include "OsServiceManager.h"

#include <thread>

namespace telvina {

cServiceNotifier::cServiceNotifier() : enabled(os::serviceManagerListens()) {
    const std::optional<std::chrono::microseconds> watchdog = enabled ? os::serviceWatchdogInterval() : std::nullopt;
    if (!watchdog) return;
    // A 30 s watchdog gives 7500 ms; one of 3 ms gives 750 µs, cut to 0, which heartbeat would
    // take for no watchdog.
    beat = std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog / 4);
    // Below a millisecond it would be a busy loop; systemd's smallest useful interval is far above.
    if (beat.count() == 0) beat = std::chrono::milliseconds(1);
}

void cServiceNotifier::listening() {
    if (enabled) os::notifyServiceManager("READY=1");
}

void cServiceNotifier::heartbeat() {
    if (beat.count() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPing < beat) return;
    lastPing = now;
    os::notifyServiceManager("WATCHDOG=1");
}

void cServiceNotifier::stopping() const {
    if (enabled) os::notifyServiceManager("STOPPING=1");
}

void cServiceNotifier::status(const std::string& text) {
    if (!enabled) return;
    // Held through the send, so that messages leave in the order lastStatus records.
    std::lock_guard<std::mutex> guard(statusMutex);
    if (text == lastStatus) return;
    lastStatus = text;
    // A line break would end the status and begin another assignment.
    std::string line = "STATUS=" + text;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    os::notifyServiceManager(line);
}

void cServiceNotifier::reportStatus(std::function<std::string()> compose) {
    if (!enabled || reporting) return;
    reporting = true;
    std::thread([this, compose = std::move(compose)] {
        for (;;) {
            status(compose());
            std::this_thread::sleep_for(statusInterval);
        }
    }).detach();
}

} // namespace telvina
