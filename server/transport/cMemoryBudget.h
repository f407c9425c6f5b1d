// One budget for the bytes that peers make the server hold: unfinished input lines and output
// queues, summed over every connection (serverMemoryBudgetMB). Each connection is limited on its
// own already; this bounds what many of them hold together. Past the budget the connections that
// hold the most are shut down, heaviest first, until the rest fits, and a log line says so at most
// once a minute with the number closed since the line before.
//
// A connection reports its holding only when it has moved by reportStep bytes since its last
// report (and always when it drops to nothing), so a client that keeps up never reports at all.
// A report only adds to the running total; the lock is taken when the total passes the budget.
// A connection shut down stays in the total until its session or writer has really freed what it
// held (release), since the memory is resident until then: the closures stop once the total less
// what is being freed fits, and the readers of lines that grow meanwhile pause for the frees
// (pauseStep at a time while the total does not fit, longestPause in all).
//
// Threads: connections enrol and withdraw on whichever thread makes and frees them; the threads
// that serve sessions report their input, any writer its output. total is atomic; mutex guards the rest, and
// relieveMutex lets one thread at a time shut connections down, so that the reporters past the
// budget (the flood itself) wait there and not where new connections enrol. A connection's report
// lock is taken under mutex (to shut it down), never the other way round.
#pragma once

#include "LogWriter.h"
#include "cBriefMutex.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace telvina {

class cClientConnection;

class cMemoryBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t defaultMegabytes = 256;
    static constexpr std::size_t reportStep = 8 * 1024;
    static constexpr std::chrono::minutes logInterval{1};

    // The process's budget; never destroyed, since session threads may outlive static objects.
    static cMemoryBudget& instance();

    // Sets the budget and where its log lines go; a smaller budget is enforced at the next report.
    void configure(std::size_t megabytes, std::shared_ptr<LogWriter> log);

    void enrol(cClientConnection* connection);
    // connection, which held counted bytes that are not yet taken off, is being freed; shed when
    // the budget had shut it down.
    void withdraw(cClientConnection* connection, std::size_t counted, bool shed);
    // A connection's holding moved from before to now bytes (its report lock held); true when the
    // total is past the budget, and relieve is then to be called without that lock.
    bool move(std::size_t before, std::size_t now);
    // Shuts the heaviest connections down until the rest fits; callers wait their turn.
    void relieve();
    // A connection shut down by the budget has freed bytes of what it held.
    void release(std::size_t bytes);
    // Whether the total fits the budget now.
    bool fits() const { return total.load() <= limit.load(); }
    static constexpr std::chrono::milliseconds pauseStep{20};
    static constexpr std::chrono::seconds longestPause{1};

    // The bytes counted, also of connections shut down that have not yet freed them.
    std::size_t counted() const { return total.load(); }

private:
    cMemoryBudget() = default;
    // The log line of the closures since the last one, when one is due; mutex held.
    std::string dueLogLine(Clock::time_point now);

    std::atomic<std::size_t> total{0};
    // Of total, what connections shut down still hold; it may dip below zero for a moment, as a
    // release can come before relieve has added what it shut down.
    std::atomic<long long> releasing{0};
    std::atomic<std::size_t> limit{defaultMegabytes * 1024 * 1024};
    std::mutex relieveMutex;
    cBriefMutex mutex; // guards everything below
    std::shared_ptr<LogWriter> logWriter;
    std::unordered_set<cClientConnection*> connections;
    std::size_t closedUnlogged = 0; // shut down since the last log line
    bool everLogged = false;
    Clock::time_point lastLog{};
};

} // namespace telvina
