// The threads that run sessions. Every session has a thread of its own for its whole life; a
// thread whose session ended waits a while for the next one instead of ending, so a new
// connection costs no thread creation while sessions come and go. Threads that stay idle for
// idleLifetime end; the pool grows again on demand.
//
// Threads: start runs on the accept thread; the pool's threads take the sessions. mutex guards
// jobs, idleThreads and runningSessions. The process's pool is never destroyed (its threads may still wait in it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class cSessionPool {
public:
    using Session = std::function<void()>;

    explicit cSessionPool(std::chrono::milliseconds idleLifetime);

    // The process's pool.
    static cSessionPool& instance();

    // Runs session on an idle thread, or on a new one; false (nothing runs) when no thread could be
    // started. One thread (the accept loop) calls it.
    bool start(Session session);
    // True when no session is queued or running: every session started so far has returned (its
    // connection freed). Tests that run sessions in their own process wait for it before they end.
    bool idle();

    // A session thread's stack. Sessions run flat call chains (line parsing, the phone registry,
    // one outgoing HTTP or TLS exchange), except for jsoncpp, which a raw command line reaches:
    // its parser recurses once per nesting level up to its limit of 1000, about 400 bytes a level
    // in an optimised build. 1 MiB holds that with room to spare; it is address space, not
    // memory: an idle client's thread touches a few pages of it. The default of 8 MiB would
    // only make thousands of idle clients reserve more. Sanitizer builds need several times the
    // stack for the same calls.
    static const std::size_t stackSize;

private:
    static void* threadMain(void* pool);
    bool startThread();
    void serve();

    const std::chrono::milliseconds idleLifetime;
    std::mutex mutex;                // guards jobs and idleThreads
    std::condition_variable arrived; // a session was queued
    std::deque<Session> jobs;        // sessions not yet taken by a thread
    std::size_t idleThreads = 0;     // threads waiting for a session
    std::size_t runningSessions = 0; // sessions taken by a thread that have not yet returned
};
