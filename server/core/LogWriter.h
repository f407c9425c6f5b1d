// The server's log writer: every line of the daily log goes through it, from the provider, the
// phones, the sessions and the start-up and reload code alike.
//
// Threads: any thread writes; a reload changes the path (through cProvider::changeSettings) and
// the level on the watcher thread. pathMutex guards serverLogFilePath; file keeps the day's file
// open and has locks of its own, none of them held during the write itself; the level is atomic.
#pragma once

#include "LogFile.h"
#include "LogLevel.h"

#include <atomic>
#include <mutex>
#include <string>

class LogWriter {
public:
    explicit LogWriter(std::string serverLogFilePath, eLogLevel level = eLogLevel::info);
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Appends one line to today's file of the current path when the writer writes the level of
    // message's tag (levelOfTag: untagged messages are info); the line is lost without a message
    // when that file cannot be opened.
    void write(const std::string& message, const std::string& logAddress);
    // The same at the given level, for messages whose tag does not tell it: untagged ones, and
    // those that begin with text from outside, which must not choose their own level.
    void write(eLogLevel level, const std::string& message, const std::string& logAddress);
    // True when lines of level are written; a line that costs work to make (or a share of a log
    // allowance) asks first.
    bool writes(eLogLevel level) const { return level >= lowest.load(std::memory_order_relaxed); }
    // Lines written after it follow this level.
    void setLevel(eLogLevel level) { lowest.store(level, std::memory_order_relaxed); }
    eLogLevel level() const { return lowest.load(std::memory_order_relaxed); }
    // Lines written after it go to the files of this path.
    void setPath(std::string serverLogFilePath);

private:
    std::atomic<eLogLevel> lowest; // the lightest level written; any thread
    mutable std::mutex pathMutex;
    std::string path; // guarded by pathMutex
    cLogFile file;    // any thread; locks of its own
};
