// Allowances for the log lines that peers can cause at will (unknown commands, refused requests,
// ignored reports, the start and end of each session): at most a number a minute, and then one
// line that says how many were left out, so that a flood of short lines or of short connections
// cannot turn into a flood of log.
//
// cLogBudget belongs to one session and is used by its thread only. The shared budget of all
// connections together (takeSharedLogBudget) is guarded by its own mutex and used by any thread.
#pragma once

#include "LogWriter.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace telvina {

class cLogBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t defaultLinesPerMinute = 100;

    // scope names whose lines are counted in the summary ("of this connection").
    explicit cLogBudget(std::size_t linesPerMinute = defaultLinesPerMinute, std::string scope = "of this connection")
        : limit(linesPerMinute), whose(std::move(scope)) {}

    // True when one more line may be written at now. When a minute with lines left out has just
    // ended, summary receives the line that counts them (to be written first); else it is emptied.
    bool take(Clock::time_point now, std::string& summary);
    // The line that counts the lines left out in the current minute, or empty; the count restarts.
    std::string leftOutSummary();

private:
    std::size_t limit;
    std::string whose;
    std::size_t taken = 0;
    std::size_t leftOut = 0;
    Clock::time_point windowStart{};
    bool started = false;
};

// The allowance of all connections together: a line that a peer causes at will is written only
// when this says so (after its connection's own budget, where it has one). A line of a level that
// log does not write takes nothing and is not counted as left out. Writes the summary of a minute
// with lines left out to log, with logAddress. Any thread.
bool takeSharedLogBudget(LogWriter& log, eLogLevel level, const std::string& logAddress);
// Lines a minute of the shared budget: far above a busy site's phones and clients, far below a flood.
inline constexpr std::size_t sharedLinesPerMinute = 6000;

} // namespace telvina
