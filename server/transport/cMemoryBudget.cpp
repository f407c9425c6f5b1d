/*
 * Keeps one running byte total for the enrolled connections and shuts down the largest holders
 * while it exceeds the limit. A reporter calls move and, when that returns true, relieve, which
 * adds what it sheds to releasing; release or withdraw later takes those bytes off both counters.
 * Log lines are built under mutex but written after it is dropped, so a slow log does not hold up
 * enrolment.
 */
#include "cMemoryBudget.h"

#include "MemoryArenas.h"
#include "cClientConnection.h"

namespace telvina {

namespace {

constexpr std::size_t megabyte = 1024 * 1024;

} // namespace

cMemoryBudget& cMemoryBudget::instance() {
    static cMemoryBudget* budget = new cMemoryBudget();
    return *budget;
}

void cMemoryBudget::configure(std::size_t megabytes, std::shared_ptr<LogWriter> log) {
    limit = megabytes * megabyte;
    std::lock_guard<cBriefMutex> guard(mutex);
    logWriter = std::move(log);
}

void cMemoryBudget::enrol(cClientConnection* connection) {
    std::lock_guard<cBriefMutex> guard(mutex);
    connections.insert(connection);
}

void cMemoryBudget::withdraw(cClientConnection* connection, std::size_t counted, bool shed) {
    std::string line;
    std::shared_ptr<LogWriter> log;
    {
        std::lock_guard<cBriefMutex> guard(mutex);
        connections.erase(connection);
        // Shed bytes stand in both total and releasing, so they leave through release; the others
        // were only ever in total.
        if (shed) {
            release(counted);
        } else {
            total -= counted;
        }
        line = dueLogLine(Clock::now());
        log = logWriter;
    }
    if (!line.empty() && log) log->write(line, "0.0.0.0");
}

bool cMemoryBudget::move(std::size_t before, std::size_t now) {
    // Sizes are unsigned, so the smaller is taken from the larger: 8192 to 24576 adds 16384.
    // fetch_add returns the old total, hence the second term.
    const std::size_t after =
        now >= before ? total.fetch_add(now - before) + (now - before) : total.fetch_sub(before - now) - (before - now);
    return after > limit.load(std::memory_order_relaxed);
}

// Usually one connection, the one that just grew past the rest, so the heaviest is searched
// for each time rather than all of them sorted.
void cMemoryBudget::relieve() {
    std::lock_guard<std::mutex> turn(relieveMutex);
    std::string line;
    std::shared_ptr<LogWriter> log;
    std::size_t closed = 0;
    // With a limit of 256 MB, a total of 300 MB and 50 MB being freed, 250 MB counts and nothing
    // more is closed. Holding mutex through each closure keeps withdraw from removing the chosen
    // connection meanwhile.
    while (static_cast<long long>(total.load()) - releasing.load() > static_cast<long long>(limit.load())) {
        std::lock_guard<cBriefMutex> guard(mutex);
        cClientConnection* heaviest = nullptr;
        std::size_t most = 0;
        for (cClientConnection* connection : connections) {
            const std::size_t held = connection->countedBytes();
            if (held > most) {
                most = held;
                heaviest = connection;
            }
        }
        if (heaviest == nullptr) break;
        releasing += static_cast<long long>(heaviest->shedForBudget());
        ++closed;
    }
    if (closed == 0) return;
    {
        std::lock_guard<cBriefMutex> guard(mutex);
        closedUnlogged += closed;
        line = dueLogLine(Clock::now());
        log = logWriter;
    }
    if (!line.empty() && log) log->write(line, "0.0.0.0");
    // Lines that grew past the arenas may have left their smaller blocks there, free but resident.
    returnFreeMemory();
}

void cMemoryBudget::release(std::size_t bytes) {
    releasing -= static_cast<long long>(bytes);
    total.fetch_sub(bytes);
}

std::string cMemoryBudget::dueLogLine(Clock::time_point now) {
    // Closures within the interval stay counted: after a line at 0 seconds, 2 closed at 30 seconds
    // wait for the first call from 60 seconds on, which withdraw may make.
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

} // namespace telvina
