// The daily log file, kept open between lines.
//
// A line, or a batch of whole lines (LogWriter), goes out with one write on the open file, without
// any lock held during the write. The file is opened again
// when the day's name changes (a new day, or a reload that changed serverLogFilePath), and when
// the file was removed or renamed under the server; that check looks at the path at most once a
// second.
//
// Threads: any thread may call append and writeLines. mutex guards file and nextCheck only (shared while a line
// finds the file as it was, exclusive to check or open it); a writer keeps its own reference to
// the open file, so a reopen never closes a descriptor that is being written.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

namespace telvina {

class cLogFile {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using ClockFunction = std::function<TimePoint()>;

    // clock gives the time of each line and of the file checks (the system clock by default).
    explicit cLogFile(ClockFunction clock = &std::chrono::system_clock::now);

    // Appends one line (message plus line feed) with one write to the day's file of
    // serverLogFilePath; the line is lost without a message when the file cannot be opened.
    void append(const std::string& serverLogFilePath, const std::string& message, const std::string& logAddress);
    // Appends text, lines whole lines (each with its line feed), with one write to the file named
    // fileName (a day's file, dayFileName); each line counts as a write failure when it is lost.
    void writeLines(const std::string& fileName, const std::string& text, std::size_t lines);
    // The time that the lines and file checks take.
    TimePoint now() const { return clock(); }
    // The day's file name of serverLogFilePath at when (logFileNameFor). Every line asks for it,
    // so each thread keeps the last one and makes it again only when the path or the second changes.
    static const std::string& dayFileName(const std::string& serverLogFilePath, TimePoint when);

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

} // namespace telvina
