// The server's log writer: every line of the daily log goes through it, from the provider, the
// phones, the sessions and the start-up and reload code alike.
//
// While lines are few, each goes out with one write before write returns, as it always did. When
// more than busyLines come within busyWindow (a burst of phone reports), lines gather instead,
// until no such window has come for flushInterval:
// write formats its line at once, with the time of the call, and adds it to the batch of its file,
// and the writer's own thread writes the batches out flushInterval after the first line of a batch,
// or sooner when they hold flushBytes, when a line belongs to another file than the one before it
// (a new day, a new path: the old file is complete at once), or when flush is called (the
// server's stop and every reload). Lines go out whole and in the order of the write calls (a line
// whose write returned before another's write began comes first), and a crash loses at most the
// last flushInterval of a burst. When the disk does not keep up and maxPendingBytes wait, the
// writer that adds to them writes them itself.
//
// Threads: any thread writes and flushes; a reload changes the path and the level on the watcher
// thread (the level is atomic); the flusher thread belongs to the object.
// pathMutex guards path (pathStamp is atomic); bufferMutex guards batches, pendingBytes, urgent, stopping and the
// window; fileMutex lets one write to a file run at a time, in order (taken before bufferMutex).
// file has locks of its own.
#pragma once

#include "LogFile.h"
#include "LogLevel.h"
#include "cBriefMutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telvina {

class LogWriter {
public:
    // Lines of level and heavier are written; clock gives each line its time (the system clock by
    // default).
    explicit LogWriter(std::string serverLogFilePath, eLogLevel level = eLogLevel::info,
                       cLogFile::ClockFunction clock = &std::chrono::system_clock::now);
    // Writes what is left, then ends the flusher thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Writes one line to today's file of the current path, or adds it to the batches (see above),
    // when the writer writes the level of message's tag (levelOfTag: untagged messages are info);
    // the line is lost without a message (counted in the metrics) when that file cannot be opened.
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
    // Every line written before the call is in its file when it returns.
    void flush();

    static constexpr std::size_t busyLines = 250;
    static constexpr std::chrono::milliseconds busyWindow{10};
    static constexpr std::chrono::milliseconds flushInterval{10};
    static constexpr std::size_t flushBytes = 256 * 1024;
    static constexpr std::size_t maxPendingBytes = 16 * 1024 * 1024;

private:
    // Consecutive lines of one file.
    struct st_Batch {
        std::string fileName;
        std::string text;
        std::size_t lines = 0;
    };
    enum class eAfterAdd { writeLine, nothing, wakeFlusher, writeBatches };
    // Adds line (with its line feed) to the batches when lines are many or some wait already;
    // what the writer must do then.
    eAfterAdd add(const std::string& fileName, const std::string& line, cLogFile::TimePoint now);
    // Counts the line in the current window; true when lines gather now. bufferMutex held.
    bool busy(cLogFile::TimePoint now);
    void writeLine(const std::string& fileName, const std::string& line);
    void writeBatches();
    void run();

    std::atomic<eLogLevel> lowest; // the lightest level written; any thread
    mutable cBriefMutex pathMutex;
    std::string path; // guarded by pathMutex
    // Changes with path, and no two writers ever had the same: a thread that wrote with the stamp
    // it sees now writes with the path it copied then, without the lock.
    std::atomic<uint64_t> pathStamp;
    cLogFile file; // written under fileMutex
    std::mutex fileMutex;
    cBriefMutex bufferMutex;
    std::condition_variable_any wake; // a first batched line, urgent lines, or stopping
    std::vector<st_Batch> batches;
    std::size_t pendingBytes = 0;
    bool urgent = false;   // the batches should go out before the interval ends
    bool stopping = false; // the destructor runs
    cLogFile::TimePoint windowStart{};
    std::size_t windowLines = 0;
    cLogFile::TimePoint gatherUntil{}; // lines gather until then
    std::thread flusher;
};

} // namespace telvina
