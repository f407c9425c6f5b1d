// The server's log writer: every line of the daily log goes through it, from the provider, the
// phones, the sessions and the start-up and reload code alike.
//
// Threads: any thread writes; a reload changes the path (through cProvider::changeSettings) on
// the watcher thread. pathMutex guards serverLogFilePath; file keeps the day's file open and has
// locks of its own, none of them held during the write itself.
#pragma once

#include "LogFile.h"

#include <mutex>
#include <string>

class LogWriter {
public:
    explicit LogWriter(std::string serverLogFilePath);
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Appends one line to today's file of the current path; the line is lost without a message
    // when that file cannot be opened.
    void write(const std::string& message, const std::string& logAddress);
    // Lines written after it go to the files of this path.
    void setPath(std::string serverLogFilePath);

private:
    mutable std::mutex pathMutex;
    std::string path; // guarded by pathMutex
    cLogFile file;    // any thread; locks of its own
};
