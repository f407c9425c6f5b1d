// The one thread that writes for clients whose socket was full: it waits until their sockets take
// more and writes on from their output queues (cClientConnection), so that no delivery and no
// session waits for a client that does not read, and no idle client needs a thread for writing.
// It also carries on for writers that had their turn while others queued more lines (a burst of
// events): in rounds at most every carryPace, it writes what waits for each such client, one write
// each, until none waits, so that the lines of a burst go out in few writes.
//
// Threads: any writer hands a connection over with watch or carryOn; the drainer's own thread
// waits and writes. mutex guards watched and carried; the connections' queues have their own
// locks; the poller has locks of its own.
#pragma once

#include "cPoller.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace telvina {

class cClientConnection;

class cOutputDrainer {
public:
    // The process's drainer; its thread starts with the first call and runs until the process ends.
    static cOutputDrainer& instance();

    // Keeps connection, which holds the writer role, until its socket takes more, then writes on;
    // false when its socket cannot be watched.
    bool watch(std::shared_ptr<cClientConnection> connection);
    // Writes on for connection, which holds the writer role, as soon as the drainer comes round.
    void carryOn(std::shared_ptr<cClientConnection> connection);

private:
    cOutputDrainer();
    void run();
    // One write for each connection carried on; those with more left come round again.
    void writeCarried();
    // Writes on for the connection watched as token, whose socket takes more now.
    void writeReady(uint64_t token);
    // The shortest time between two rounds of writes for connections carried on (the poller waits
    // in milliseconds).
    static constexpr std::chrono::milliseconds carryPace{1};

    std::unique_ptr<cPoller> poller;
    std::mutex mutex;                                                    // guards watched
    std::unordered_map<int, std::shared_ptr<cClientConnection>> watched; // by socket
    std::vector<std::shared_ptr<cClientConnection>> carried;             // in the order they came
};

} // namespace telvina
