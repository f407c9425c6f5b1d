// The one thread that writes for clients whose socket was full: it waits until their sockets take
// more and writes on from their output queues (cClientConnection), so that no delivery and no
// session waits for a client that does not read, and no idle client needs a thread for writing.
//
// Threads: any writer hands a connection over with watch; the drainer's own thread waits and
// writes. mutex guards watched; the connections' queues have their own locks; the poller has
// locks of its own.
#pragma once

#include "cPoller.h"

#include <memory>
#include <mutex>
#include <unordered_map>

class cClientConnection;

class cOutputDrainer {
public:
    // The process's drainer; its thread starts with the first call and runs until the process ends.
    static cOutputDrainer& instance();

    // Keeps connection, which holds the writer role, until its socket takes more, then writes on;
    // false when its socket cannot be watched.
    bool watch(std::shared_ptr<cClientConnection> connection);

private:
    cOutputDrainer();
    void run();

    std::unique_ptr<cPoller> poller;
    std::mutex mutex;                                                    // guards watched
    std::unordered_map<int, std::shared_ptr<cClientConnection>> watched; // by socket
};
