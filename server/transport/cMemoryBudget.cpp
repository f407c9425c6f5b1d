#include "cMemoryBudget.h"

#include "MemoryArenas.h"
#include "cClientConnection.h"

#include <algorithm>

namespace {

constexpr std::size_t megabyte = 1024 * 1024;

} // namespace

cMemoryBudget& cMemoryBudget::instance() {
    static cMemoryBudget* budget = new cMemoryBudget();
    return *budget;
}

void cMemoryBudget::configure(std::size_t megabytes, std::shared_ptr<LogWriter> log) {
    std::lock_guard<std::mutex> guard(mutex);
    limit = megabytes * megabyte;
    logWriter = std::move(log);
}

void cMemoryBudget::enrol(cClientConnection* connection) {
    std::lock_guard<std::mutex> guard(mutex);
    holdings.emplace(connection, st_Holding{});
}

void cMemoryBudget::withdraw(cClientConnection* connection) {
    std::string line;
    std::shared_ptr<LogWriter> log;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = holdings.find(connection);
        if (found == holdings.end()) return;
        if (!found->second.shed) total -= found->second.counted;
        holdings.erase(found);
        line = dueLogLine(Clock::now());
        log = logWriter;
    }
    if (!line.empty() && log) log->write(line, "0.0.0.0");
}

void cMemoryBudget::report(cClientConnection* connection, std::size_t held) {
    std::string line;
    std::shared_ptr<LogWriter> log;
    std::size_t closed = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = holdings.find(connection);
        if (found == holdings.end() || found->second.shed) return;
        total = total - found->second.counted + held;
        found->second.counted = held;
        if (total <= limit) return;
        closed = relieve();
        closedUnlogged += closed;
        line = dueLogLine(Clock::now());
        log = logWriter;
    }
    if (!line.empty() && log) log->write(line, "0.0.0.0");
    // Lines that grew past the arenas left their smaller blocks there, free but resident.
    if (closed > 0) returnFreeMemory();
}

std::size_t cMemoryBudget::counted() const {
    std::lock_guard<std::mutex> guard(mutex);
    return total;
}

// Usually one connection, the one that just grew past the rest, so the heaviest is searched
// for each time rather than all of them sorted.
std::size_t cMemoryBudget::relieve() {
    std::size_t closed = 0;
    while (total > limit) {
        auto heaviest = std::max_element(holdings.begin(), holdings.end(), [](const auto& a, const auto& b) {
            return (a.second.shed ? 0 : a.second.counted) < (b.second.shed ? 0 : b.second.counted);
        });
        if (heaviest == holdings.end() || heaviest->second.shed || heaviest->second.counted == 0) break;
        heaviest->second.shed = true;
        total -= heaviest->second.counted;
        heaviest->first->shedForBudget();
        ++closed;
    }
    return closed;
}

std::string cMemoryBudget::dueLogLine(Clock::time_point now) {
    if (closedUnlogged == 0 || (everLogged && now - lastLog < logInterval)) return std::string();
    const std::string line = "[WARNING] Memory budget of " + std::to_string(limit / megabyte) +
                             " MB (serverMemoryBudgetMB) passed: " + std::to_string(closedUnlogged) +
                             " connection(s) holding the most closed" +
                             (everLogged ? " since this was last logged." : ".");
    everLogged = true;
    lastLog = now;
    closedUnlogged = 0;
    return line;
}
