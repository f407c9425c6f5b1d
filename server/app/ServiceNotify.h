// Notifications to systemd for a service of Type=notify: ready once the server listens, alive at
// least every half of the watchdog interval while its accept loop runs, stopping on SIGTERM or
// SIGINT (sent by the signal thread, Stopping.h), and a line of status text for `systemctl status`.
// Without NOTIFY_SOCKET in the environment (not started by systemd), or in a build without
// libsystemd, every call does nothing.
//
// Threads: a cServiceNotifier is made and used by the main thread (start-up and the accept loop);
// the signal thread only calls stopping; status may come from any thread, and reportStatus starts
// a thread of its own that calls it. statusMutex guards lastStatus.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace telvina {

class cServiceNotifier {
public:
    // Reads NOTIFY_SOCKET and the watchdog interval systemd asks for (WATCHDOG_USEC, WATCHDOG_PID).
    cServiceNotifier();

    // How often the accept loop must call heartbeat while it waits: a quarter of the watchdog
    // interval, so that pings are never more than half the interval apart; zero when no watchdog
    // is asked for.
    std::chrono::milliseconds heartbeatInterval() const { return beat; }
    // READY=1; again after each restart of the endpoint, which systemd takes calmly.
    void listening();
    // WATCHDOG=1 when heartbeatInterval has passed since the last one; cheap otherwise, so the
    // accept loop may call it for every connection.
    void heartbeat();
    // STOPPING=1, right before the server ends.
    void stopping() const;
    // STATUS=text, unless text is the status sent last.
    void status(const std::string& text);
    // The first call starts a thread that sends compose's text as the status at once and then every
    // statusInterval, for the life of the process; later calls do nothing. The notifier and what
    // compose uses must live as long.
    void reportStatus(std::function<std::string()> compose);

    static constexpr std::chrono::seconds statusInterval{1};

private:
    bool enabled;
    std::chrono::milliseconds beat{0};
    std::chrono::steady_clock::time_point lastPing{};
    std::mutex statusMutex;
    std::string lastStatus; // guarded by statusMutex
    bool reporting = false; // main thread
};

} // namespace telvina
