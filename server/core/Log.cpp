#include "Log.h"

// Placeholder: replaced by the log writer.
std::string logFileNameFor(const std::string& path, std::chrono::system_clock::time_point) { return path; }
std::string formatLogLine(const std::string& m, const std::string&, std::chrono::system_clock::time_point) { return m; }
std::string formatConnectionLogEntry(const std::string& m, std::chrono::system_clock::time_point) { return m; }
void appendLogLine(const std::string&, const std::string&, const std::string&) {}
