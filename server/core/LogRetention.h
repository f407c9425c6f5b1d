// Removal of old daily log files (serverLogKeepDays).
//
// removeOldLogFiles is a pure file operation for any thread; a cLogRetention belongs to the one
// thread that calls it (the configuration watcher).
#pragma once

#include "LogWriter.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace telvina {

// One old daily file that was due for removal: its path, and why it could not be removed (empty
// when it was).
struct st_OldLogFile {
    std::string path;
    std::string problem;
};

// Removes the daily files made from serverLogFilePath ("YYYY-MM-DD_" and its file name, in its
// folder) whose date lies keepDays or more days before the local date of now, so that keepDays
// files are kept, today's included. keepDays 0 (or less) removes nothing. Other files are never
// touched. Gives each file it removed or tried to remove.
std::vector<st_OldLogFile> removeOldLogFiles(const std::string& serverLogFilePath, int32_t keepDays,
                                             std::chrono::system_clock::time_point now);

// Runs removeOldLogFiles at most once per local day for the same path and number of days, and logs
// each file it removed (info) or could not remove (warning) to log with logAddress.
class cLogRetention {
public:
    void apply(const std::string& serverLogFilePath, int32_t keepDays, std::chrono::system_clock::time_point now,
               LogWriter& log, const std::string& logAddress);

private:
    std::string lastPath;
    int32_t lastKeepDays = 0;
    std::string lastDay;
};

} // namespace telvina
