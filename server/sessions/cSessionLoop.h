// The session loop: where sessions wait between their lines, without a thread. A parked session's
// socket is watched (cPoller) together with its time limit; when the socket is ready the session
// is resumed on a thread of a pool (cSessionPool), and when the limit passes first it is resumed
// to end. So an idle client costs its memory and its descriptor, and no thread.
//
// A session (a cLoopTask) is in one place at a time: parked here, queued for a pool or run by one
// pool thread. So its steps never overlap, and its lines are handled in order.
//
// Threads: adopt from any thread; the steps run on the pools' threads and park through the loop;
// the loop's own thread waits for sockets and time limits and hands sessions to the pools. mutex
// guards entries, timers, wakeAt, nextId and live; lastTurn is atomic. The poller is called under mutex, so that a
// socket is never watched again after its session has forgotten it (and closed it). The process's
// loop is never destroyed: its thread runs until the process ends.
#pragma once

#include "cPoller.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace telvina {

// What the loop parks and resumes.
class cLoopTask {
public:
    using Clock = std::chrono::steady_clock;
    enum class ePool : uint8_t { lines, waits };
    // Why a step runs: its socket is ready, its pause is over or an earlier step asked for it
    // (ready); the time limit of its park passed first (timeUp); the loop could not watch its
    // socket (unwatched, errno set then).
    enum class eWhy : uint8_t { ready, timeUp, unwatched };

    // What the loop is to do after a step.
    struct st_Next {
        enum class eWhat : uint8_t { parkRead, parkWrite, pause, run, end };
        eWhat what = eWhat::end;
        ePool pool = ePool::lines;              // run: the pool of the next step
        std::optional<Clock::time_point> until; // park: its time limit (none: no limit); pause: its end

        // Until the socket is readable (or writable), at most until limit.
        static st_Next parkRead(std::optional<Clock::time_point> limit) { return {eWhat::parkRead, {}, limit}; }
        static st_Next parkWrite(std::optional<Clock::time_point> limit) { return {eWhat::parkWrite, {}, limit}; }
        // Until then, whatever the socket does.
        static st_Next pause(Clock::time_point then) { return {eWhat::pause, {}, then}; }
        // The next step at once, on pool.
        static st_Next run(ePool pool) { return {eWhat::run, pool, std::nullopt}; }
        static st_Next end() { return {}; }
    };

    virtual ~cLoopTask() = default;
    virtual int socket() const = 0;
    // One step, on a thread of pool.
    virtual st_Next resume(ePool pool, eWhy why) = 0;
    // The last step, after a resume asked for the end, once the socket is no longer watched; on
    // the thread of that resume. The socket may be closed from then on.
    virtual void end() = 0;
};

class cSessionLoop {
public:
    using Clock = cLoopTask::Clock;

    // The process's loop; its thread starts with the first call.
    static cSessionLoop& instance();

    // Takes task over and runs its first step on the lines pool; false (task dropped) when no
    // thread can run it.
    bool adopt(std::shared_ptr<cLoopTask> task);
    // Tasks adopted whose end has not yet returned.
    std::size_t tasks();
    // True when every task has ended and no pool thread is still at work (or holds TLS state
    // from it).
    bool idle();

    // True when the loop's thread has come round within responsiveWithin. It comes round at
    // least every turnInterval, busy or not, so a loop that hangs (and hands no session on) shows,
    // to the service watchdog.
    bool responsive() const;
    static constexpr std::chrono::seconds turnInterval{1};
    static constexpr std::chrono::seconds responsiveWithin{10};

    // A step that found no thread to run it is tried again after this.
    static constexpr std::chrono::milliseconds retryDelay{50};

private:
    using Timers = std::multimap<Clock::time_point, uint64_t>;
    struct st_Entry {
        std::shared_ptr<cLoopTask> task;
        bool parked = false;  // waits here; the one that claims it runs its next step
        bool paused = false;  // parked on its timer alone
        bool watched = false; // the poller knows its socket
        cLoopTask::eWhy onTimer = cLoopTask::eWhy::timeUp;
        std::optional<Timers::iterator> timer;
    };

    explicit cSessionLoop(std::unique_ptr<cPoller> poller);
    void run();
    // Claims the parked entries that are due, from tokens and the timers; mutex held.
    void claimDue(const cPoller::st_Ready* tokens, std::size_t count,
                  std::vector<std::pair<uint64_t, cLoopTask::eWhy>>& due);
    // Takes a parked entry out of its wait; false when it is not parked (someone claimed it). mutex held.
    bool claim(st_Entry& entry);
    // Runs the step of id on pool; false when no thread runs it.
    bool dispatch(uint64_t id, cLoopTask::ePool pool, cLoopTask::eWhy why);
    // dispatch, or, when no thread runs it, the same step again after retryDelay.
    void dispatchOrRetry(uint64_t id, cLoopTask::ePool pool, cLoopTask::eWhy why);
    // A pool thread's step of id.
    void step(uint64_t id, cLoopTask::ePool pool, cLoopTask::eWhy why);
    // Parks id as next says, with onTimer as the reason of a pause's step; false (id not parked, errno
    // set) when its socket could not be watched.
    bool park(uint64_t id, const cLoopTask::st_Next& next, cLoopTask::eWhy onTimer);
    void finish(uint64_t id, std::shared_ptr<cLoopTask> task);
    // Sets entry's timer; true when the loop must wake for it. mutex held.
    bool setTimer(uint64_t id, st_Entry& entry, Clock::time_point when, cLoopTask::eWhy why);

    const std::unique_ptr<cPoller> poller;
    std::mutex mutex;
    std::unordered_map<uint64_t, st_Entry> entries;
    Timers timers;
    Clock::time_point wakeAt = Clock::time_point::max(); // when the loop's wait under way ends by itself
    uint64_t nextId = 1;                                 // tokens are never reused
    std::size_t live = 0;
    std::atomic<Clock::rep> lastTurn; // the loop thread's, read by any
};

} // namespace telvina
