// One budget for the bytes that peers make the server hold: unfinished input lines and output
// queues, summed over every connection (serverMemoryBudgetMB). Each connection is limited on its
// own already; this bounds what many of them hold together. Past the budget the connections that
// hold the most are shut down, heaviest first, until the rest fits, and a log line says so at most
// once a minute with the number closed since the line before.
//
// A connection reports its holding only when it has moved by reportStep bytes since its last
// report (and always when it drops to nothing), so a client that keeps up never takes the lock.
//
// Threads: connections enrol and withdraw on whichever thread makes and frees them; session
// threads report their input, any writer its output. mutex guards everything below it; it is never
// held while a connection's own lock is taken, so a writer may report under its outputMutex.
#pragma once

#include "LogWriter.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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
    void withdraw(cClientConnection* connection);
    // connection now holds held bytes in all. May shut connection itself down (shedForBudget).
    void report(cClientConnection* connection, std::size_t held);

    // The bytes counted for connections not shut down.
    std::size_t counted() const;

private:
    cMemoryBudget() = default;
    struct st_Holding {
        std::size_t counted = 0; // the bytes of its last report
        bool shed = false;       // shut down by the budget; its bytes no longer count
    };
    // Shuts the heaviest connections down until the counted bytes fit; mutex held. The number shut down.
    std::size_t relieve();
    // The log line of the closures since the last one, when one is due; mutex held.
    std::string dueLogLine(Clock::time_point now);

    mutable std::mutex mutex;
    std::size_t limit = defaultMegabytes * 1024 * 1024;
    std::shared_ptr<LogWriter> logWriter;
    std::unordered_map<cClientConnection*, st_Holding> holdings;
    std::size_t total = 0;          // sum of counted over connections not shed
    std::size_t closedUnlogged = 0; // shut down since the last log line
    bool everLogged = false;
    Clock::time_point lastLog{};
};
