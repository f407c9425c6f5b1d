// A loopback TCP relay between a client and a server, which a test cuts and restores: cut closes
// every relayed connection and stops listening, so the client finds nothing at the port (its
// attempts are refused); restore listens on the same port again.
//
// Threads: the relay's own thread accepts and copies bytes; the test thread calls the members,
// each of which returns once the relay thread has carried it out. mutex guards the request.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telvina::test {

class TcpRelay {
public:
    // Listens on a free port of 127.0.0.1 and relays to 127.0.0.1:targetPort.
    explicit TcpRelay(int targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return listenPort; }
    std::string portText() const { return std::to_string(listenPort); }
    void cut();
    // False when the port could not be taken again.
    bool restore();

private:
    enum class eRequest { none, cut, restore, end };
    struct st_Link {
        int client = -1;
        int server = -1;
    };

    bool listen();
    void run();
    // Carries out the pending request; false once the relay ends.
    bool serve(eRequest request);
    void acceptLink();
    // Copies what one side has to the other; false when the link ended.
    static bool copy(int from, int to);
    void closeLinks();
    void request(eRequest what);

    const int target;
    int listenPort = 0;
    int listener = -1; // relay thread only, after the constructor
    std::vector<st_Link> links;
    int wakeRead = -1, wakeWrite = -1;

    std::mutex mutex;
    std::condition_variable done;
    eRequest pending = eRequest::none; // guarded by mutex
    bool restored = false;             // guarded by mutex
    std::thread relay;
};

} // namespace telvina::test
