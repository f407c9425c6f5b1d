// The service manager's notifications (systemd's sd_notify protocol), where the build has
// libsystemd (TELVINA_SYSTEMD); elsewhere there is no manager to tell and every call does nothing.
//
// Threads: any.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace telvina {

namespace os {

// Whether this build can notify a service manager at all.
#ifdef TELVINA_WITH_SYSTEMD
inline constexpr bool serviceManagerSupport = true;
#else
inline constexpr bool serviceManagerSupport = false;
#endif

// True when the build can notify and the manager asked for notifications (NOTIFY_SOCKET).
bool serviceManagerListens();
// Sends the assignments of text ("READY=1", "STATUS=...") to the manager.
void notifyServiceManager(const std::string& text);
// The watchdog interval the manager asks for (WATCHDOG_USEC, WATCHDOG_PID); none without one.
std::optional<std::chrono::microseconds> serviceWatchdogInterval();

} // namespace os

} // namespace telvina
