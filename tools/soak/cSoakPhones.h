// The simulated desk phones of the soak run: one simulator process per phone, a reader per
// process that turns its report lines into taken notifications, a driver that rings, answers and
// hangs up at random and lets some phones stall for a while, and phones that leave their own
// report to the server unfinished.
//
// Threads: start, stop and the figures on the main thread; one reader thread per phone, one
// driver thread and one thread for the unfinished reports. Each st_SoakPhone's mutex guards its
// cause records.
#pragma once

#include "cSoakLedger.h"
#include "cSoakProcess.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telvina {

struct st_SoakPhone {
    std::string extension;
    int port = -1;
    bool stalls = false; // the driver lets this phone stop answering now and then
    cSoakProcess process;
    std::thread reader;
    std::mutex mutex;
    std::map<std::string, SoakClock::time_point> rings;               // remote number -> ring
    std::map<std::string, std::deque<SoakClock::time_point>> presses; // action -> key presses
};

class cSoakPhones {
public:
    cSoakPhones(cSoakLedger& ledger, std::string simulator, std::string folder);
    ~cSoakPhones();

    // Starts count simulators (extensions 201 on) and their readers; false when one fails.
    bool start(int count);
    // Starts the driver and the unfinished reports against the server on serverPort.
    void drive(int serverPort);
    // Ends the driver and the unfinished reports; every phone answers again.
    void calm();
    // Ends the simulators and their readers.
    void stop();

    std::vector<int> ports() const;
    std::vector<std::string> extensions() const;
    // Rings phone index with a number never used before and records its cause; the number.
    std::string ring(size_t index);
    // Unfinished reports held for twelve seconds, and those of them that the server had closed.
    size_t unfinishedReports() const { return unfinished.load(); }
    size_t droppedReports() const { return dropped.load(); }
    size_t stallPeriods() const { return stalls.load(); }

private:
    void read(st_SoakPhone& phone);
    void report(st_SoakPhone& phone, const std::string& line, SoakClock::time_point when);
    void runDriver();
    void runUnfinishedReports(int serverPort);
    void press(st_SoakPhone& phone, const std::string& command, const std::string& action);

    cSoakLedger& ledger;
    std::string simulator;
    std::string folder;
    std::vector<std::unique_ptr<st_SoakPhone>> phones;
    std::atomic<bool> driving{false};
    std::atomic<size_t> nextNumber{7000000};
    std::atomic<size_t> unfinished{0};
    std::atomic<size_t> dropped{0};
    std::atomic<size_t> stalls{0};
    std::thread driver;
    std::thread stalledReporter;
};

// The event line that a report URL of the simulator stands for; empty for actions the soak run
// does not check.
std::string eventLineFor(const std::string& url, std::string& extension, std::string& action, std::string& remote);

} // namespace telvina
