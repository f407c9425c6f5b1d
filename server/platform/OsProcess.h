// What the system knows of this process, as the standard process metrics want it, and the limits
// the system sets on listening. Linux tells from /proc; elsewhere getrusage, getrlimit and
// /dev/fd tell what they can. Any thread; every call reads afresh. A value the system cannot tell
// stays unset and the page leaves its samples out.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace telvina {

namespace os {

struct st_ProcessStats {
    std::optional<double> cpuSeconds;    // user and system time
    std::optional<double> residentBytes; // resident memory
    std::optional<double> threads;
    std::optional<double> openFds;
    std::optional<double> maxFds; // the soft limit; unset when there is none
};

st_ProcessStats readProcessStats();

// The start of this process in seconds since the Unix epoch; now when the system cannot tell.
double processStartTimeSeconds();

// The processors this process may run on (fewer than the machine's when it is pinned); none
// when the system cannot tell.
std::optional<std::size_t> usableProcessors();

// The longest listen backlog the system grants (net.core.somaxconn on Linux), read once.
int listenBacklogLimit();

// The pieces of Linux's texts /proc/self/stat, /proc/self/status and /proc/self/limits.
std::optional<double> cpuSecondsOfStat(std::string_view stat, long ticksPerSecond);
// Seconds from the boot of the system to the start of the process.
std::optional<double> startAfterBootOfStat(std::string_view stat, long ticksPerSecond);
// A "Name:  N kB" (or "Name: N") line of /proc/self/status, in bytes for kB.
std::optional<double> statusValue(std::string_view status, std::string_view name);
std::optional<double> maxOpenFilesOfLimits(std::string_view limits);

} // namespace os

} // namespace telvina
