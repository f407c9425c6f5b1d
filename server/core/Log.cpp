#include "Log.h"

#include "Metrics.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct st_LocalTime {
    std::tm fields{};
    long milliseconds = 0;
};

st_LocalTime localTimeOf(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    st_LocalTime local;
    std::time_t seconds = system_clock::to_time_t(when);
    // to_time_t may round; take the milliseconds relative to the second it chose.
    auto rest = duration_cast<milliseconds>(when - system_clock::from_time_t(seconds)).count();
    if (rest < 0) {
        --seconds;
        rest += 1000;
    }
    localtime_r(&seconds, &local.fields);
    local.milliseconds = static_cast<long>(rest);
    return local;
}

std::string formatted(const std::tm& fields, const char* format) {
    char text[64];
    size_t length = std::strftime(text, sizeof text, format, &fields);
    return std::string(text, length);
}

// "[%Y-%m-%d %H:%M:%S,<ms>][" shared by both layouts.
std::string stampOpening(std::chrono::system_clock::time_point when) {
    st_LocalTime local = localTimeOf(when);
    return "[" + formatted(local.fields, "%Y-%m-%d %H:%M:%S") + "," + std::to_string(local.milliseconds) + "][";
}

} // namespace

std::string logFileNameFor(const std::string& serverLogFilePath, std::chrono::system_clock::time_point when) {
    std::string date = formatted(localTimeOf(when).fields, "%Y-%m-%d_");
    size_t slash = serverLogFilePath.rfind('/');
    if (slash == std::string::npos) return date + serverLogFilePath;
    return serverLogFilePath.substr(0, slash + 1) + date + serverLogFilePath.substr(slash + 1);
}

std::string formatLogLine(const std::string& message, const std::string& logAddress,
                          std::chrono::system_clock::time_point when) {
    return stampOpening(when) + "ProcessID: " + std::to_string(::getpid()) + "][Address: " + logAddress + "]" +
           message;
}

std::string formatConnectionLogEntry(const std::string& message, std::chrono::system_clock::time_point when) {
    return stampOpening(when) + std::to_string(::getpid()) + "]" + message;
}

void appendLogLine(const std::string& serverLogFilePath, const std::string& message, const std::string& logAddress) {
    auto now = std::chrono::system_clock::now();
    std::string line = formatLogLine(message, logAddress, now) + "\n";
    int fd = ::open(logFileNameFor(serverLogFilePath, now).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        metrics().countLogWriteFailure();
        return;
    }
    // One write keeps the line whole beside other writers; a short write (disk full) is retried.
    size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    if (written < line.size()) metrics().countLogWriteFailure();
    ::close(fd);
}

void printMessage(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
