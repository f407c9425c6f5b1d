// What the system knows of this process, read from /proc/self as the standard process metrics
// want it. Any thread; every call reads the files afresh. Where a file cannot be read (no /proc),
// its values stay unset and the page leaves their samples out.
#pragma once

#include <optional>
#include <string_view>

namespace telvina {

struct st_ProcessStats {
    std::optional<double> cpuSeconds;    // user and system time
    std::optional<double> residentBytes; // resident memory
    std::optional<double> threads;
    std::optional<double> openFds;
    std::optional<double> maxFds; // the soft limit; unset when there is none
};

st_ProcessStats readProcessStats();

// The start of this process in seconds since the Unix epoch; now when /proc cannot tell.
double processStartTimeSeconds();

// The pieces, from the texts of /proc/self/stat, /proc/self/status and /proc/self/limits.
std::optional<double> cpuSecondsOfStat(std::string_view stat, long ticksPerSecond);
// Seconds from the boot of the system to the start of the process.
std::optional<double> startAfterBootOfStat(std::string_view stat, long ticksPerSecond);
// A "Name:  N kB" (or "Name: N") line of /proc/self/status, in bytes for kB.
std::optional<double> statusValue(std::string_view status, std::string_view name);
std::optional<double> maxOpenFilesOfLimits(std::string_view limits);

} // namespace telvina
