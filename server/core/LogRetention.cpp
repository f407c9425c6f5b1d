#include "LogRetention.h"

#include <ctime>
#include <filesystem>
#include <optional>

namespace telvina {

namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::sys_days;

constexpr size_t datePrefixLength = 11; // "YYYY-MM-DD_"

std::tm localDateOf(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm fields{};
    localtime_r(&seconds, &fields);
    return fields;
}

sys_days dayOf(int year, unsigned month, unsigned day) {
    return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day));
}

// The date of a daily file name "YYYY-MM-DD_<base>", or nothing for any other name.
std::optional<sys_days> dateOfDailyFile(const std::string& name, const std::string& base) {
    if (name.size() != datePrefixLength + base.size() || name.compare(datePrefixLength, std::string::npos, base) != 0)
        return std::nullopt;
    for (size_t i = 0; i < datePrefixLength - 1; ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return std::nullopt;
    }
    if (name[datePrefixLength - 1] != '_') return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(std::stoi(name.substr(0, 4))),
                                           std::chrono::month(static_cast<unsigned>(std::stoi(name.substr(5, 2)))),
                                           std::chrono::day(static_cast<unsigned>(std::stoi(name.substr(8, 2))))};
    if (!date.ok()) return std::nullopt;
    return sys_days(date);
}

// An administrator who misses a file finds in the log where it went.
void logOldFile(LogWriter& log, const st_OldLogFile& file, int32_t keepDays, const std::string& logAddress) {
    const std::string keeping = " (serverLogKeepDays=" + std::to_string(keepDays) + ")";
    if (file.problem.empty()) {
        log.write("[INFO] Old log file removed" + keeping + ": " + file.path, logAddress);
    } else {
        log.write("[WARNING] Old log file " + file.path + " could not be removed" + keeping + ": " + file.problem,
                  logAddress);
    }
}

} // namespace

std::vector<st_OldLogFile> removeOldLogFiles(const std::string& serverLogFilePath, int32_t keepDays,
                                             std::chrono::system_clock::time_point now) {
    std::vector<st_OldLogFile> old;
    if (keepDays <= 0) return old;
    const size_t slash = serverLogFilePath.rfind('/');
    const fs::path folder =
        slash == std::string::npos ? fs::path(".") : fs::path(serverLogFilePath.substr(0, slash + 1));
    const std::string base = slash == std::string::npos ? serverLogFilePath : serverLogFilePath.substr(slash + 1);
    const std::tm today = localDateOf(now);
    const sys_days oldestKept =
        dayOf(today.tm_year + 1900, static_cast<unsigned>(today.tm_mon + 1), static_cast<unsigned>(today.tm_mday)) -
        days(keepDays - 1);
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (!entry->is_regular_file(error)) continue;
        const std::optional<sys_days> date = dateOfDailyFile(entry->path().filename().string(), base);
        if (date && *date < oldestKept) {
            fs::remove(entry->path(), error);
            old.push_back({entry->path().string(), error ? error.message() : std::string()});
        }
        error.clear();
    }
    return old;
}

void cLogRetention::apply(const std::string& serverLogFilePath, int32_t keepDays,
                          std::chrono::system_clock::time_point now, LogWriter& log, const std::string& logAddress) {
    char day[16];
    const std::tm local = localDateOf(now);
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    if (serverLogFilePath == lastPath && keepDays == lastKeepDays && lastDay == day) return;
    for (const st_OldLogFile& file : removeOldLogFiles(serverLogFilePath, keepDays, now))
        logOldFile(log, file, keepDays, logAddress);
    lastPath = serverLogFilePath;
    lastKeepDays = keepDays;
    lastDay = day;
}

} // namespace telvina
