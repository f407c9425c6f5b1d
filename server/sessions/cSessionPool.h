// Threads for the work of sessions: a session has a thread only while a line of it is handled (or
// its TLS handshake steps on, or it ends); between lines it waits in the session loop without one.
// There are two pools, so that work that waits cannot hold up the lines of other clients:
// - lines: a few threads per processor, for work that never waits for long (a hello, a
//   MonitorStop, a phone's report, reading and parsing);
// - waits: more threads, for work that waits for a phone, a provider or a slow client (call
//   control until its confirmation, MonitorStart until the phone took its configuration, a
//   session's end that waits for its last lines or raw commands).
// A pool starts threads on demand up to its bound; beyond that jobs queue and are taken in order
// as threads come free. Threads that stay idle for idleLifetime end.
//
// Threads: run may be called from any thread; the pool's threads take the jobs. mutex guards jobs,
// threads, idleThreads and runningJobs. The process's pools are never destroyed (their threads may
// still wait in them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace telvina {

class cSessionPool {
public:
    using Job = std::function<void()>;

    cSessionPool(std::size_t maxThreads, std::chrono::milliseconds idleLifetime);

    static cSessionPool& lines();
    static cSessionPool& waits();

    // Runs job on an idle thread, on a new one below the bound, or, at the bound, on the first
    // that comes free; false (nothing runs) when the pool has no thread and none could be started.
    bool run(Job job);
    // True when no job is queued or running.
    bool idle();
    std::size_t bound() const { return maxThreads; }

    // A pool thread's stack. Sessions run flat call chains (line parsing, the phone registry,
    // one outgoing HTTP or TLS exchange), except for jsoncpp, which a raw command line reaches:
    // its parser recurses once per nesting level up to its limit of 1000, about 400 bytes a level
    // in an optimised build. 1 MiB holds that with room to spare; it is address space, not
    // memory: a thread touches a few pages of it. Sanitizer builds need several times the stack
    // for the same calls.
    static const std::size_t stackSize;

private:
    static void* threadMain(void* pool);
    bool startThread();
    void serve();

    const std::size_t maxThreads;
    const std::chrono::milliseconds idleLifetime;
    std::mutex mutex;
    std::condition_variable arrived; // a job was queued
    std::deque<Job> jobs;            // jobs not yet taken by a thread
    std::size_t threads = 0;         // threads started that have not ended
    std::size_t idleThreads = 0;     // threads waiting for a job
    std::size_t runningJobs = 0;     // jobs taken by a thread that have not yet returned
};

} // namespace telvina
