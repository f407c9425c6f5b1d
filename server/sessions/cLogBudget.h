// The allowance of one connection for the log lines that its peer can cause at will (unknown
// commands, refused requests): at most a number a minute, and then one line that says how many
// were left out, so that a flood of short lines cannot turn into a flood of log.
//
// Belongs to one session and is used by its thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

class cLogBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t defaultLinesPerMinute = 100;

    explicit cLogBudget(std::size_t linesPerMinute = defaultLinesPerMinute) : limit(linesPerMinute) {}

    // True when one more line may be written at now. When a minute with lines left out has just
    // ended, summary receives the line that counts them (to be written first); else it is emptied.
    bool take(Clock::time_point now, std::string& summary);
    // The line that counts the lines left out in the current minute, or empty; the count restarts.
    std::string leftOutSummary();

private:
    std::size_t limit;
    std::size_t taken = 0;
    std::size_t leftOut = 0;
    Clock::time_point windowStart{};
    bool started = false;
};
