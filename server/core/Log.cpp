#include "Log.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace telvina {

namespace {

// The texts of one local second. Each thread keeps the last second it formatted, so a busy
// server turns the clock into text (and takes the C library's time-zone lock) about once a
// second per thread instead of twice a line.
struct st_SecondTexts {
    std::time_t second = -1;
    std::string stamp; // "%Y-%m-%d %H:%M:%S"
    std::string date;  // "%Y-%m-%d_"
};

std::string formatted(const std::tm& fields, const char* format) {
    char text[64];
    size_t length = std::strftime(text, sizeof text, format, &fields);
    return std::string(text, length);
}

// The texts of when's second and the milliseconds within it.
const st_SecondTexts& secondOf(std::chrono::system_clock::time_point when, long& milliseconds) {
    using namespace std::chrono;
    std::time_t seconds = system_clock::to_time_t(when);
    // to_time_t may round; take the milliseconds relative to the second it chose.
    auto rest = duration_cast<std::chrono::milliseconds>(when - system_clock::from_time_t(seconds)).count();
    if (rest < 0) {
        --seconds;
        rest += 1000;
    }
    milliseconds = static_cast<long>(rest);
    thread_local st_SecondTexts texts;
    if (texts.second != seconds) {
        std::tm fields{};
        localtime_r(&seconds, &fields);
        texts.stamp = formatted(fields, "%Y-%m-%d %H:%M:%S");
        texts.date = formatted(fields, "%Y-%m-%d_");
        texts.second = seconds;
    }
    return texts;
}

} // namespace

std::string localTimeText(std::chrono::system_clock::time_point when) {
    long milliseconds = 0;
    return secondOf(when, milliseconds).stamp;
}

namespace {

// Always three digits, so that ",5" cannot be read as 500 ms and the lines of one second sort in
// the order they were written.
void appendMilliseconds(std::string& line, long milliseconds) {
    line += static_cast<char>('0' + milliseconds / 100);
    line += static_cast<char>('0' + milliseconds / 10 % 10);
    line += static_cast<char>('0' + milliseconds % 10);
}

// "[%Y-%m-%d %H:%M:%S,<ms>][" shared by both layouts, appended to line.
void appendStampOpening(std::string& line, std::chrono::system_clock::time_point when) {
    long milliseconds = 0;
    const st_SecondTexts& texts = secondOf(when, milliseconds);
    line += '[';
    line += texts.stamp;
    line += ',';
    appendMilliseconds(line, milliseconds);
    line += "][";
}

// The server never forks after start-up, so its process id never changes.
const std::string& processId() {
    static const std::string text = std::to_string(::getpid());
    return text;
}

} // namespace

std::string logFileNameFor(const std::string& serverLogFilePath, std::chrono::system_clock::time_point when) {
    long milliseconds = 0;
    const std::string& date = secondOf(when, milliseconds).date;
    // Made in one piece: every log line asks for its file's name.
    const size_t slash = serverLogFilePath.rfind('/');
    const size_t folderLength = slash == std::string::npos ? 0 : slash + 1;
    std::string name;
    name.reserve(serverLogFilePath.size() + date.size());
    name.append(serverLogFilePath, 0, folderLength);
    name += date;
    name.append(serverLogFilePath, folderLength, std::string::npos);
    return name;
}

std::string formatLogLine(const std::string& message, const std::string& logAddress,
                          std::chrono::system_clock::time_point when) {
    std::string line;
    line.reserve(64 + logAddress.size() + message.size());
    appendStampOpening(line, when);
    line += "ProcessID: ";
    line += processId();
    line += "][Address: ";
    line += logAddress;
    line += ']';
    line += message;
    return line;
}

std::string formatConnectionLogEntry(const std::string& message, std::chrono::system_clock::time_point when) {
    std::string entry;
    appendStampOpening(entry, when);
    entry += processId();
    entry += ']';
    entry += message;
    return entry;
}

void printMessage(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace telvina
