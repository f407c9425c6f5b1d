#include "OsProcess.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace telvina {

namespace {

std::optional<double> wholeNumber(std::string_view text) {
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return static_cast<double>(value);
}

// The words of text, split at blanks and tabs.
std::vector<std::string_view> wordsOf(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t start = text.find_first_not_of(" \t\n"); start != std::string_view::npos;) {
        const std::size_t end = text.find_first_of(" \t\n", start);
        words.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = text.find_first_not_of(" \t\n", end);
    }
    return words;
}

// Field number of a stat text, counted from 1 as proc(5) counts them. The command name (field 2)
// stands in parentheses and may itself hold blanks and parentheses, so the fields after it are
// counted from its last closing parenthesis.
std::optional<double> statField(std::string_view stat, std::size_t number) {
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string_view::npos || number < 3) return std::nullopt;
    const std::vector<std::string_view> fields = wordsOf(stat.substr(nameEnd + 1));
    if (fields.size() <= number - 3) return std::nullopt;
    return wholeNumber(fields[number - 3]);
}

constexpr std::size_t userTimeField = 14, systemTimeField = 15, startTimeField = 22;

// The entries of the folder that lists this process's descriptors.
std::optional<double> openDescriptors() {
#ifdef __linux__
    const char* folder = "/proc/self/fd";
#else
    const char* folder = "/dev/fd";
#endif
    std::error_code error;
    double count = 0;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        ++count;
    if (error) return std::nullopt;
    return count;
}

double secondsOf(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

#ifdef __linux__
std::string readText(const char* path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

long ticksPerSecond() { return ::sysconf(_SC_CLK_TCK); }
#else
double secondsOf(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

std::optional<double> softOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<double>(limit.rlim_cur);
}
#endif

} // namespace

namespace os {

std::optional<double> cpuSecondsOfStat(std::string_view stat, long ticks) {
    const std::optional<double> user = statField(stat, userTimeField), system = statField(stat, systemTimeField);
    if (!user || !system || ticks <= 0) return std::nullopt;
    return (*user + *system) / static_cast<double>(ticks);
}

std::optional<double> startAfterBootOfStat(std::string_view stat, long ticks) {
    const std::optional<double> start = statField(stat, startTimeField);
    if (!start || ticks <= 0) return std::nullopt;
    return *start / static_cast<double>(ticks);
}

std::optional<double> statusValue(std::string_view status, std::string_view name) {
    for (std::size_t start = 0; start < status.size();) {
        std::size_t end = status.find('\n', start);
        if (end == std::string_view::npos) end = status.size();
        const std::string_view line = status.substr(start, end - start);
        start = end + 1;
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
        const std::vector<std::string_view> words = wordsOf(line.substr(name.size() + 1));
        if (words.empty()) return std::nullopt;
        const std::optional<double> value = wholeNumber(words[0]);
        if (value && words.size() > 1 && words[1] == "kB") return *value * 1024;
        return value;
    }
    return std::nullopt;
}

std::optional<double> maxOpenFilesOfLimits(std::string_view limits) {
    constexpr std::string_view name = "Max open files";
    const std::size_t at = limits.find(name);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t end = limits.find('\n', at);
    const std::vector<std::string_view> columns =
        wordsOf(limits.substr(at + name.size(), end == std::string_view::npos ? end : end - at - name.size()));
    // Soft limit, hard limit, unit; "unlimited" is no number.
    return columns.empty() ? std::nullopt : wholeNumber(columns[0]);
}

#ifdef __linux__
st_ProcessStats readProcessStats() {
    const std::string stat = readText("/proc/self/stat");
    const std::string status = readText("/proc/self/status");
    st_ProcessStats stats;
    stats.cpuSeconds = cpuSecondsOfStat(stat, ticksPerSecond());
    stats.residentBytes = statusValue(status, "VmRSS");
    stats.threads = statusValue(status, "Threads");
    stats.openFds = openDescriptors();
    stats.maxFds = maxOpenFilesOfLimits(readText("/proc/self/limits"));
    return stats;
}

// From the time since boot that the process started at, with the clock that counts since boot
// (the system-wide /proc/stat and /proc/uptime may be hidden from a sandboxed service).
double processStartTimeSeconds() {
    const double now = secondsOf(CLOCK_REALTIME);
    const std::optional<double> startAfterBoot = startAfterBootOfStat(readText("/proc/self/stat"), ticksPerSecond());
    const double sinceBoot = secondsOf(CLOCK_BOOTTIME);
    if (!startAfterBoot || sinceBoot < *startAfterBoot) return now;
    return now - (sinceBoot - *startAfterBoot);
}

std::optional<std::size_t> usableProcessors() {
    cpu_set_t processors;
    CPU_ZERO(&processors);
    if (::sched_getaffinity(0, sizeof processors, &processors) != 0 || CPU_COUNT(&processors) <= 0) return std::nullopt;
    return static_cast<std::size_t>(CPU_COUNT(&processors));
}

int listenBacklogLimit() {
    static const int backlog = [] {
        int value = 0;
        std::ifstream limit("/proc/sys/net/core/somaxconn");
        return limit >> value && value > 0 ? value : SOMAXCONN;
    }();
    return backlog;
}
#else
// Resident memory and threads are left out: getrusage tells only the peak of the one.
st_ProcessStats readProcessStats() {
    st_ProcessStats stats;
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) stats.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    stats.openFds = openDescriptors();
    stats.maxFds = softOpenFilesLimit();
    return stats;
}

double processStartTimeSeconds() { return secondsOf(CLOCK_REALTIME); }

std::optional<std::size_t> usableProcessors() {
    const unsigned count = std::thread::hardware_concurrency();
    if (count == 0) return std::nullopt;
    return count;
}

int listenBacklogLimit() { return SOMAXCONN; }
#endif

} // namespace os

} // namespace telvina
