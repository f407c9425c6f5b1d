/*
 * Steps each adopted task on pool threads and keeps it in entries between steps, under an id that
 * is also its poller token. What a step returns decides the way on: another step, a park on socket
 * and timer, or the end. The loop thread collects ready sockets and passed timers, claims their
 * entries and hands them to the lines pool. Whoever claims a parked entry owns its next step,
 * which keeps two threads off one task.
 */
#include "cSessionLoop.h"

#include "cSessionPool.h"

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace telvina {

namespace {

constexpr std::size_t tokensPerWait = 256;

std::unique_ptr<cPoller> newPoller() {
    std::string error;
    std::unique_ptr<cPoller> poller = cPoller::create(error);
    if (!poller) throw std::runtime_error("The session loop cannot watch sockets: " + error);
    return poller;
}

} // namespace

cSessionLoop& cSessionLoop::instance() {
    static cSessionLoop* loop = new cSessionLoop(newPoller());
    return *loop;
}

// lastTurn starts at the present, so responsive() holds before the thread's first turn.
cSessionLoop::cSessionLoop(std::unique_ptr<cPoller> watcher)
    : poller(std::move(watcher)), lastTurn(Clock::now().time_since_epoch().count()) {
    std::thread([this] { run(); }).detach();
}

// The entry and the count exist before the dispatch, because a pool thread may run the step, and
// even end the task, before dispatch returns. The entry is not parked yet, so nothing can claim it
// while a failed dispatch is undone.
bool cSessionLoop::adopt(std::shared_ptr<cLoopTask> task) {
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        id = nextId++;
        entries[id].task = std::move(task);
        ++live;
    }
    if (dispatch(id, cLoopTask::ePool::lines, cLoopTask::eWhy::ready)) return true;
    std::lock_guard<std::mutex> guard(mutex);
    entries.erase(id);
    --live;
    return false;
}

std::size_t cSessionLoop::tasks() {
    std::lock_guard<std::mutex> guard(mutex);
    return live;
}

bool cSessionLoop::responsive() const {
    return Clock::now() - Clock::time_point(Clock::duration(lastTurn.load())) < responsiveWithin;
}

bool cSessionLoop::idle() { return tasks() == 0 && cSessionPool::lines().idle() && cSessionPool::waits().idle(); }

bool cSessionLoop::dispatch(uint64_t id, cLoopTask::ePool pool, cLoopTask::eWhy why) {
    cSessionPool& threads = pool == cLoopTask::ePool::waits ? cSessionPool::waits() : cSessionPool::lines();
    return threads.run([this, id, pool, why] { step(id, pool, why); });
}

void cSessionLoop::dispatchOrRetry(uint64_t id, cLoopTask::ePool pool, cLoopTask::eWhy why) {
    if (dispatch(id, pool, why)) return;
    // A pause watches no socket, so this park cannot fail. It carries why along: a timeUp step
    // that found no thread is still timeUp when the timer brings it back.
    park(id, cLoopTask::st_Next::pause(Clock::now() + retryDelay), why);
}

void cSessionLoop::step(uint64_t id, cLoopTask::ePool pool, cLoopTask::eWhy why) {
    std::shared_ptr<cLoopTask> task;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = entries.find(id);
        if (found == entries.end()) return;
        task = found->second.task;
    }
    for (;;) {
        cLoopTask::st_Next next;
        try {
            next = task->resume(pool, why);
        } catch (const std::exception&) {
            next = cLoopTask::st_Next::end(); // a task reports its own failures; this one could not
        }
        switch (next.what) {
            case cLoopTask::st_Next::eWhat::run:
                dispatchOrRetry(id, next.pool, cLoopTask::eWhy::ready);
                return;
            case cLoopTask::st_Next::eWhat::end:
                finish(id, std::move(task));
                return;
            default:
                if (park(id, next, cLoopTask::eWhy::ready)) return;
                why = cLoopTask::eWhy::unwatched; // still this thread's, with errno from the watch
        }
    }
}

bool cSessionLoop::setTimer(uint64_t id, st_Entry& entry, Clock::time_point when, cLoopTask::eWhy why) {
    entry.timer = timers.emplace(when, id);
    entry.onTimer = why;
    // With the wait ending in 1 s, a limit in 300 ms must wake the loop; one in 30 s need not, as
    // the loop looks at the timers again before then.
    return when < wakeAt;
}

// The watch is made under the lock, after the entry is marked parked: an event that comes at once
// finds it parked, and a claim and a watch never cross.
bool cSessionLoop::park(uint64_t id, const cLoopTask::st_Next& next, cLoopTask::eWhy onTimer) {
    bool wake = false;
    int watchError = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        st_Entry& entry = entries.at(id);
        entry.parked = true;
        entry.paused = next.what == cLoopTask::st_Next::eWhat::pause;
        if (next.until) wake = setTimer(id, entry, *next.until, entry.paused ? onTimer : cLoopTask::eWhy::timeUp);
        if (!entry.paused) {
            const cPoller::eWant want =
                next.what == cLoopTask::st_Next::eWhat::parkWrite ? cPoller::eWant::write : cPoller::eWant::read;
            if (poller->watch(entry.task->socket(), want, id)) {
                entry.watched = true;
            } else {
                watchError = errno;
                claim(entry); // back to the caller, which is still the one to step it
                wake = false;
            }
        }
    }
    if (wake) poller->wake();
    // Set last, since the wake and the unlock may change errno, which an unwatched step reads.
    errno = watchError;
    return watchError == 0;
}

bool cSessionLoop::claim(st_Entry& entry) {
    // An event and a timer may both reach the entry: the first finds it parked, the other gets
    // false. The timer goes with the claim, so timers holds parked entries only and claimDue can
    // look them up without a check.
    if (!entry.parked) return false;
    entry.parked = false;
    if (entry.timer) timers.erase(*entry.timer);
    entry.timer.reset();
    return true;
}

// The socket is forgotten before end() may close it, as the system could give its number to a new
// connection. live drops only after the end, so idle() stays false while it runs.
void cSessionLoop::finish(uint64_t id, std::shared_ptr<cLoopTask> task) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = entries.find(id);
        if (found != entries.end() && found->second.watched) poller->forget(task->socket());
        if (found != entries.end()) entries.erase(found);
    }
    task->end();
    task.reset(); // freed here, with what only it held
    std::lock_guard<std::mutex> guard(mutex);
    --live;
}

void cSessionLoop::claimDue(const cPoller::st_Ready* tokens, std::size_t count,
                            std::vector<std::pair<uint64_t, cLoopTask::eWhy>>& due) {
    for (std::size_t i = 0; i < count; ++i) {
        auto found = entries.find(tokens[i].token);
        // A late report of a socket whose task was claimed otherwise, or has ended, is dropped.
        if (found == entries.end() || found->second.paused || !claim(found->second)) continue;
        due.emplace_back(tokens[i].token, cLoopTask::eWhy::ready);
    }
    // Sockets were claimed first, so a task whose data and time limit come in the same turn gets
    // ready, not timeUp. Each claim erases the first timer, which moves this loop on.
    const Clock::time_point now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
        const uint64_t id = timers.begin()->second;
        st_Entry& entry = entries.at(id);
        const cLoopTask::eWhy why = entry.onTimer;
        claim(entry);
        due.emplace_back(id, why);
    }
}

void cSessionLoop::run() {
    cPoller::st_Ready tokens[tokensPerWait];
    std::vector<std::pair<uint64_t, cLoopTask::eWhy>> due;
    for (;;) {
        std::chrono::milliseconds timeout;
        {
            std::lock_guard<std::mutex> guard(mutex);
            const Clock::time_point now = Clock::now();
            wakeAt = std::min(timers.empty() ? Clock::time_point::max() : timers.begin()->first, now + turnInterval);
            // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the timer is due;
            // an overdue timer gives 0, not a negative timeout.
            timeout =
                std::max(std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now), std::chrono::milliseconds(0));
        }
        const std::size_t ready = poller->wait(tokens, tokensPerWait, timeout);
        lastTurn.store(Clock::now().time_since_epoch().count());
        {
            std::lock_guard<std::mutex> guard(mutex);
            claimDue(tokens, ready, due);
        }
        // Outside the lock, because a dispatch that finds no thread parks the task, and park takes
        // mutex itself.
        for (const auto& [id, why] : due) dispatchOrRetry(id, cLoopTask::ePool::lines, why);
        due.clear();
    }
}

} // namespace telvina
