// The memory floods of the soak run, at a modest size against the server's small memory budget
// (cSoakServer::memoryBudgetMB), once a minute: connections that each send half a megabyte
// without a line end, then clients that never read while big event lines of a phone of their own
// flow to them. The budget must close some of both; the soak's other clients, which hold nothing,
// must not notice.
//
// Threads: start and stop on the main thread, one thread for the floods; the counters are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace telvina {

struct st_FloodCounts {
    size_t floods = 0;
    size_t inputConnections = 0; // sent their unfinished line
    size_t inputClosed = 0;      // of them, closed by the server while they held it
    size_t silentClients = 0;    // monitoring and never reading
    size_t silentClosed = 0;     // of them, closed by the server by the end of the flood
};

class cSoakFloods {
public:
    // The phone whose big event lines go to the silent clients; no other client monitors it.
    static constexpr const char* extension = "198";

    explicit cSoakFloods(int serverPort);
    ~cSoakFloods();

    void start();
    void stop();
    st_FloodCounts counts() const;

private:
    void run();
    void inputFlood();
    void outputFlood();
    // Sleeps for the wait unless stopping; false when stopping.
    bool pause(std::chrono::milliseconds wait);

    int port;
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::atomic<size_t> floods{0}, inputConnections{0}, inputClosed{0}, silentClients{0}, silentClosed{0};
};

} // namespace telvina
