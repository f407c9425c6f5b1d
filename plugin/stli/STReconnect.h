// STReconnect: the thread that brings a lost server connection back. Told that the connection was
// lost, it waits 1, 2, 4, 8 and 16 seconds and then 30 seconds between attempts, each a call of the
// attempt function, until one succeeds, trying is switched off, or stop is called.
//
// Threads: connectionLost comes from any thread (the session's receive thread); start, stop and
// setEnabled from the host's thread; the attempt runs on the reconnect thread, which holds no lock
// of this class while it runs. mutex guards the three flags below it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace telvina {

class STReconnect {
public:
    // True when the connection is back (or needs no attempt any more).
    using Attempt = std::function<bool()>;

    explicit STReconnect(Attempt attempt) : attempt(std::move(attempt)) {}
    ~STReconnect() { stop(); }
    STReconnect(const STReconnect&) = delete;
    STReconnect& operator=(const STReconnect&) = delete;

    // Starts the thread, waiting for a loss, unless it runs already.
    void start();
    // Ends trying and joins the thread: waits for an attempt under way to end.
    void stop();
    void connectionLost();
    // On by default; off stops the attempts at once, and on again starts them over (from the
    // first wait) while the connection is still lost.
    void setEnabled(bool on);
    bool enabled() const { return on; }

    // The wait before the attempt of the given number (0 first).
    static std::chrono::seconds delayBefore(int attempt);

private:
    void run();
    // Attempts until one succeeds or trying is switched off; false when stopped.
    bool tryUntilBack(std::unique_lock<std::mutex>& hold);

    const Attempt attempt;
    std::atomic<bool> on{true};
    std::mutex mutex;
    std::condition_variable wake;
    bool lost = false;
    bool stopping = false;
    bool running = false; // host's thread only, like worker
    std::thread worker;
};

} // namespace telvina
