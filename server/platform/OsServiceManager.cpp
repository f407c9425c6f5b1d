/*
 * Passes readiness messages and the watchdog question on to libsystemd; a build without it gets
 * versions with the same signatures that do nothing, so callers need no conditional code.
 */
#include "OsServiceManager.h"

#include <cstdlib>

#ifdef TELVINA_WITH_SYSTEMD
#include <systemd/sd-daemon.h>

#include <cstdint>
#endif

namespace telvina {

#ifdef TELVINA_WITH_SYSTEMD
namespace os {

bool serviceManagerListens() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

void notifyServiceManager(const std::string& text) { sd_notify(0, text.c_str()); }

std::optional<std::chrono::microseconds> serviceWatchdogInterval() {
    uint64_t microseconds = 0;
    // The leading 0 leaves the environment variables set, so a later call gets the same answer.
    if (sd_watchdog_enabled(0, &microseconds) <= 0) return std::nullopt;
    return std::chrono::microseconds(microseconds);
}

} // namespace os
#else
namespace os {

bool serviceManagerListens() { return false; }

void notifyServiceManager(const std::string&) {}

std::optional<std::chrono::microseconds> serviceWatchdogInterval() { return std::nullopt; }

} // namespace os
#endif

} // namespace telvina
