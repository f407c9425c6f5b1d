/*
 * Counts log lines in windows of a minute, each opened by the first line that arrives once the
 * previous window has run out, not by the clock.
 */
#include "cLogBudget.h"

bool cLogBudget::take(Clock::time_point now, std::string& summary) {
    summary.clear();
    if (!started || now - windowStart >= std::chrono::minutes(1)) {
        summary = leftOutSummary();
        windowStart = now;
        started = true;
        taken = 0;
    }
    if (taken < limit) {
        ++taken;
        return true;
    }
    // With limit 100, a window of 130 lines ends with leftOut at 30.
    ++leftOut;
    return false;
}

std::string cLogBudget::leftOutSummary() {
    if (leftOut == 0) return std::string();
    const std::string line = "[INCOMING][WARNING] " + std::to_string(leftOut) +
                             " log lines of this connection left out (more than " + std::to_string(limit) +
                             " a minute).";
    leftOut = 0;
    return line;
}
