// Sends the phone's reports: one HTTP GET per report to its action URL, over a new connection,
// from a worker thread of its own, in the order the reports were queued.
//
// Threads: queue() is called from the connection threads and the input thread; the worker thread
// sends. mutex guards pending and stopping.
#pragma once

#include "cSimOutput.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace telvina {

struct st_Report {
    std::string action;                 // event name, shown when no URL is configured for it
    std::string url;                    // full action URL; empty when none is configured
    std::chrono::milliseconds delay{0}; // wait before sending
};

class cSimNotifier {
public:
    explicit cSimNotifier(cSimOutput& output);
    ~cSimNotifier(); // drops reports not yet sent and joins the worker
    cSimNotifier(const cSimNotifier&) = delete;
    cSimNotifier& operator=(const cSimNotifier&) = delete;

    void queue(st_Report report);

private:
    void run();
    // Waits for the report's delay; false when the notifier stops meanwhile.
    bool waitDelay(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay);
    void deliver(const st_Report& report);

    cSimOutput& output;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<st_Report> pending;
    bool stopping = false;
    std::thread worker; // last member: starts after the others exist
};

// Requests url (http://HOST[:PORT][/PATH][?QUERY]) with GET over a new connection and reads the
// status line; true when an HTTP response came back within the time limits.
bool getUrl(const std::string& url);

} // namespace telvina
