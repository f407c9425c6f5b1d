#include "cLogBudget.h"

#include "cBriefMutex.h"

namespace telvina {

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
    ++leftOut;
    return false;
}

std::string cLogBudget::leftOutSummary() {
    if (leftOut == 0) return std::string();
    const std::string line = "[INCOMING][WARNING] " + std::to_string(leftOut) + " log lines " + whose +
                             " left out (more than " + std::to_string(limit) + " a minute).";
    leftOut = 0;
    return line;
}

bool takeSharedLogBudget(LogWriter& log, eLogLevel level, const std::string& logAddress) {
    if (!log.writes(level)) return false;
    struct st_Shared {
        cBriefMutex mutex; // guards budget
        cLogBudget budget{sharedLinesPerMinute, "of all connections"};
    };
    // Never destroyed: session threads may still log while the process exits.
    static st_Shared* const shared = new st_Shared();
    std::string summary;
    bool allowed = false;
    {
        std::lock_guard<cBriefMutex> guard(shared->mutex);
        allowed = shared->budget.take(cLogBudget::Clock::now(), summary);
    }
    if (!summary.empty()) log.write(summary, logAddress);
    return allowed;
}

} // namespace telvina
