// The raw-command churn of the soak run: a client that connects, sends four raw commands and
// closes, over and over, against a slow provider that answers each command after a second. The
// server must keep at most its per-address quota of those commands at the provider at once, also
// though their connections have closed, and its threads must fall back once the churn ends.
//
// Threads: start and stop on the main thread; one thread accepts for the provider and one answers
// each of its connections; one thread churns. The counters are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace telvina {

struct st_RawChurnCounts {
    size_t cycles = 0;           // connect, four commands, close
    size_t commandsAnswered = 0; // answered by the provider
    size_t mostAtOnce = 0;       // the most commands the provider held at one time
};

class cSoakRawChurn {
public:
    // The commands per address that the server runs at once.
    static constexpr size_t addressQuota = 16;

    // provider: the port the server's configuration names for the provider.
    cSoakRawChurn(int serverPort, int providerPort);
    ~cSoakRawChurn();

    // false when the provider cannot listen.
    bool start();
    void stop();
    st_RawChurnCounts counts() const;

private:
    void acceptLoop();
    // Reads one request on fd, answers it a second later (a ping at once) and closes fd.
    void answer(int fd);
    void churnLoop();

    int port;
    int providerPort;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor, churner;
    std::atomic<size_t> answering{0}; // provider connections being answered
    std::atomic<size_t> held{0};      // commands the provider holds now
    std::atomic<size_t> cycles{0}, commandsAnswered{0}, mostAtOnce{0};
};

} // namespace telvina
