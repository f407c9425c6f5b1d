// When the phones are checked: at once when checks are first scheduled (set-up), at once again at
// every later schedule (a reload), and every interval in between (never while it is 0).
//
// Threads: the thread that schedules (main at start-up, the watcher on reload) and the check
// thread, which this object owns and which runs the pass; mutex guards interval, requested and
// stopping. The pass runs without the lock, so a schedule never waits for a phone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace telvina {

class cPhoneCheckSchedule {
public:
    explicit cPhoneCheckSchedule(std::function<void()> pass);
    // Ends the check thread after the pass it runs now.
    ~cPhoneCheckSchedule();
    cPhoneCheckSchedule(const cPhoneCheckSchedule&) = delete;
    cPhoneCheckSchedule& operator=(const cPhoneCheckSchedule&) = delete;

    // Sets the interval and asks for a pass at once; the first call starts the check thread.
    void schedule(std::chrono::seconds newInterval);

private:
    void run();

    const std::function<void()> pass;
    std::mutex mutex;
    std::condition_variable wake;
    std::chrono::seconds interval{0}; // guarded by mutex
    bool requested = false;           // guarded by mutex
    bool stopping = false;            // guarded by mutex
    std::thread thread;               // started by the first schedule, under mutex
};

} // namespace telvina
