// Daily log file lines, in-memory connection log entries and standard-output messages.
//
// Pure formatting, safe on any thread; cLogFile (LogFile.h) writes the lines.
#pragma once

#include <chrono>
#include <string>

namespace telvina {

// The file of the day: the date "%Y-%m-%d_" put in front of the file-name part of serverLogFilePath.
std::string logFileNameFor(const std::string& serverLogFilePath, std::chrono::system_clock::time_point when);

// "[%Y-%m-%d %H:%M:%S,<ms>][ProcessID: <pid>][Address: <address>]<message>" without line feed; <ms> is
// three digits, 000 to 999.
std::string formatLogLine(const std::string& message, const std::string& logAddress,
                          std::chrono::system_clock::time_point when);

// "[%Y-%m-%d %H:%M:%S,<ms>][<pid>]<message>": one entry of a connection log.
std::string formatConnectionLogEntry(const std::string& message, std::chrono::system_clock::time_point when);

// Writes text to standard output as it is (no line feed added) and flushes it at once, so the
// messages show immediately when the output goes to a file or a service manager.
void printMessage(const std::string& text);

// when as the log's lines give it, to the second in local time: "%Y-%m-%d %H:%M:%S".
std::string localTimeText(std::chrono::system_clock::time_point when);

} // namespace telvina
