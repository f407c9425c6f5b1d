#include "LogWriter.h"

LogWriter::LogWriter(std::string serverLogFilePath) : path(std::move(serverLogFilePath)) {}

void LogWriter::write(const std::string& message, const std::string& logAddress) {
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
