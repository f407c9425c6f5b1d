// The phone's HTTP endpoint: one accept thread and one short-lived thread per
// connection, each serving a single request with the behaviour the phone currently has.
//
// Threads: start() and stop() run on the main thread; the accept thread and the connection
// threads only read the phone's settings. stopping and active are atomics; fdMutex guards openFds.
// stop() cuts the open connections and waits for the connection threads, whose waits all end
// within a poll step once stopping is set.
#pragma once

#include "cSimHttp.h"
#include "cSimOutput.h"
#include "cSimPhone.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace telvina {

class cSimServer {
public:
    cSimServer(cSimPhone& phone, cSimOutput& output);
    ~cSimServer();
    cSimServer(const cSimServer&) = delete;
    cSimServer& operator=(const cSimServer&) = delete;

    // Listens on address (IPv4 or IPv6) and port (0 picks a free port) and starts accepting; the
    // bound port, or -1.
    int start(const std::string& address, int port);
    // Stops accepting and waits for the connection threads to end.
    void stop();

private:
    void acceptLoop();
    void startConnection(int fd);
    void serve(int fd);
    void answer(int fd, const st_HttpRequest& request);
    // Keeps a stalled connection open, unanswered, until the peer leaves, stall is turned off or the
    // server stops.
    void holdUnanswered(int fd);
    // Waits for the phone's answer delay; false when the server stops meanwhile.
    bool waitAnswerDelay();

    cSimPhone& phone;
    cSimOutput& output;
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> active{0}; // connection threads still running
    std::mutex fdMutex;
    std::set<int> openFds; // connection sockets not yet closed
    std::thread acceptor;
};

} // namespace telvina
