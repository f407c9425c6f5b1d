#include "LogWriter.h"

LogWriter::LogWriter(std::string serverLogFilePath, eLogLevel level)
    : lowest(level), path(std::move(serverLogFilePath)) {}

void LogWriter::write(const std::string& message, const std::string& logAddress) {
    write(levelOfTag(message), message, logAddress);
}

void LogWriter::write(eLogLevel level, const std::string& message, const std::string& logAddress) {
    if (!writes(level)) return;
    // Each thread's copy keeps its capacity, so a line costs no allocation for the path.
    thread_local std::string current;
    {
        std::lock_guard<std::mutex> lock(pathMutex);
        current = path;
    }
    file.append(current, message, logAddress);
}

void LogWriter::setPath(std::string serverLogFilePath) {
    std::lock_guard<std::mutex> lock(pathMutex);
    path = std::move(serverLogFilePath);
}
