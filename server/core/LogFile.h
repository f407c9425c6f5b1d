// The daily log file, kept open between lines.
//
// A line goes out with one write on the open file, without any lock held during the write, so
// the notification path never waits for the disk behind another thread. The file is opened again
// when the day's name changes (a new day, or a reload that changed serverLogFilePath), and when
// the file was removed or renamed under the server; that check looks at the path at most once a
// second.
//
// Threads: any thread may call append. mutex guards file and nextCheck only (shared while a line
// finds the file as it was, exclusive to check or open it); a writer keeps its own reference to
// the open file, so a reopen never closes a descriptor that is being written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

class cLogFile {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using ClockFunction = std::function<TimePoint()>;

    // clock gives the time of each line and of the file checks (the system clock by default).
    explicit cLogFile(ClockFunction clock = &std::chrono::system_clock::now);

    // Appends one line (message plus line feed) with one write to the day's file of
    // serverLogFilePath; the line is lost without a message when the file cannot be opened.
    void append(const std::string& serverLogFilePath, const std::string& message, const std::string& logAddress);

private:
    struct st_OpenFile;
    // The open file named name, opened again when needed; null when it cannot be opened.
    std::shared_ptr<const st_OpenFile> fileFor(const std::string& name, TimePoint now);
    static bool stillAtItsPath(const st_OpenFile& file);

    ClockFunction clock;
    std::shared_mutex mutex; // guards file and nextCheck
    std::shared_ptr<const st_OpenFile> file;
    TimePoint nextCheck{};
};
