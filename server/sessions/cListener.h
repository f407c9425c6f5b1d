// The plain port's listening endpoint (one socket per listen address and accept loop) and the
// accept loops (cIntakeLoops) that serve it until a restart is asked or the endpoint fails.
//
// Threads: initServer, deinitServer, accept, setListenAddresses and setAcceptHooks run on the main
// thread, which supervises the accept loops; the watcher thread calls moveEndpoint and restart;
// any thread may call getPort, getListenAddresses, listenFailure, isListening and state.
// fieldsMutex guards port, listenAddresses, nextEndpoint, boundEndpoint and listenProblem; bound is
// atomic; listening and hooks belong to the main thread; shortage has a lock of its own;
// restartEvent is written by restart and read by the accept loops and initServer.
#pragma once

#include "ListenSockets.h"
#include "Metrics.h"
#include "cAcceptShortage.h"
#include "cBriefMutex.h"
#include "cServices.h"
#include "cWakeDescriptor.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace telvina {

// What accept tells its owner: that the endpoint listens, and, at least every heartbeatInterval
// while every accept loop comes round, that it is alive. Set before accept runs.
struct st_AcceptHooks {
    std::function<void()> listening;
    std::function<void()> heartbeat;
    std::chrono::milliseconds heartbeatInterval{0}; // 0: no heartbeat, wait without limit
};

class cListener {
public:
    // services.logAddress is the listener's log address, and the one address it listens on until
    // setListenAddresses says otherwise.
    cListener(cServices& services, std::string port);
    ~cListener();
    cListener(const cListener&) = delete;
    cListener& operator=(const cListener&) = delete;

    // Creates the listening endpoint, or takes over the one that moveEndpoint opened for the port
    // and addresses; a failure shows up as false from accept, its reason in listenFailure. A
    // restart asked before is done with.
    void initServer();
    void deinitServer();
    // Serves the endpoint; true when it stopped because a restart was asked, false when the
    // endpoint failed. The connections that the accept loops still hold go on as sessions.
    bool accept();
    // Makes accept return true: the accept loops wake at once, whatever they wait for.
    void restart();

    std::string getPort() const;
    // The addresses that the plain port listens on; none: every IPv4 and IPv6 address. Main
    // thread, before the accept loop starts.
    void setListenAddresses(std::vector<st_Address> addresses);
    std::vector<st_Address> getListenAddresses() const;
    // Opens newPort on addresses beside the endpoint that listens now and makes them those of the
    // next initServer. An address that the running endpoint holds on the same port (a wildcard
    // beside one of its addresses) is opened by initServer, once the running endpoint has closed.
    // False, with the system's reason in error, when they cannot listen while the current endpoint
    // does: then nothing changes, the running endpoint and its clients stay. While nothing listens
    // (the current port is taken too) they change all the same, for the retry to try.
    bool moveEndpoint(const std::vector<st_Address>& addresses, const std::string& newPort, std::string& error);
    // Why the last initServer could not listen, as the retry's message says it.
    std::string listenFailure() const;
    // Whether the accept loop's endpoint listens now.
    bool isListening() const { return bound.load(); }
    // The plain port, with whether it listens now.
    st_ListenerState state() const;
    // Main thread, before the accept loop starts.
    void setAcceptHooks(st_AcceptHooks newHooks) { hooks = std::move(newHooks); }

    // The longest backlog the system grants (net.core.somaxconn), so that a burst of connects
    // waits there rather than being dropped; read once.
    static int listenBacklog();

private:
    // An endpoint that moveEndpoint opened for initServer to take over: its sockets, and the targets
    // that can listen only once the running endpoint has closed.
    struct st_PlannedEndpoint {
        std::string port;
        std::vector<st_Address> addresses;
        std::vector<int> sockets;
        std::vector<st_ListenTarget> deferred;
    };
    // The endpoint that initServer is to listen on: the one moveEndpoint opened for the port and
    // addresses, or one with every target still to open.
    st_PlannedEndpoint takePlannedEndpoint();
    // Opens planned's addresses on port number beside the running endpoint; an address that the
    // running endpoint holds is left to initServer. False, with the reason in error and none of
    // them open, when one cannot listen.
    bool openBeside(st_PlannedEndpoint& planned, uint16_t number, std::string& error);
    // Makes every socket of sockets (one per listen target) one per accept loop; false with the
    // reason (every socket closed) when that fails.
    bool shareAmongLoops(std::vector<int>& sockets, std::string& reason) const;
    // True when target cannot listen on onPort beside the endpoint that listens now.
    bool heldByBoundEndpoint(const st_ListenTarget& target, const std::string& onPort) const;

    cServices& services;
    // How many accept loops the port has; fixed at construction.
    const std::size_t loopCount;
    // Main thread: the endpoint's sockets while it listens, loopCount for each listen target.
    std::vector<int> listening;
    std::optional<st_PlannedEndpoint> nextEndpoint; // guarded by fieldsMutex
    // What the endpoint listens on while bound, for moveEndpoint; guarded by fieldsMutex.
    struct st_BoundEndpoint {
        std::string port;
        std::vector<st_ListenTarget> targets;
    } boundEndpoint;
    std::string port;                        // guarded by fieldsMutex
    std::vector<st_Address> listenAddresses; // guarded by fieldsMutex
    std::string listenProblem;               // guarded by fieldsMutex: why the last initServer could not listen
    mutable cBriefMutex fieldsMutex;
    std::atomic<bool> bound{false}; // set by the main thread: initServer's endpoint is listening
    st_AcceptHooks hooks;           // main thread
    cAcceptShortage shortage;       // the accept loops' descriptor shortages; a lock of its own
    // The restart request: readable from restart until initServer drains it. Any thread.
    cWakeDescriptor restartEvent;
};

} // namespace telvina
