// The listening endpoint (one socket per listen address and accept loop), the registry of
// connected client sockets, and the accept loops (cIntakeLoops) that admit every connection and
// either run its session themselves (a phone's whole report) or hand it to the session loop
// (cSessionLoop), which gives it a thread only while it has something to handle.
//
// Threads: accept/initServer/deinitServer run on the main thread, which supervises the plain
// port's accept loops; the accept loops of both ports call admitAccepted, setUpFailed, serveHere,
// handOver and acceptShortage; sessions (on a loop or a session loop's thread) call removeSocket, getProvider,
// getLogWriter, getSessionLimits, getDeviceInformation and noteStli; the watcher thread calls disconnectClients,
// setProvider, setPort, moveEndpoint, setDeviceInformation, configureAccess, configureTls and checkTlsFiles.
// Any thread may call listenerStates. socketsMutex guards sockets and peers; fieldsMutex guards provider, port,
// listenAddresses, nextEndpoint, boundEndpoint, listenProblem and limits; deviceInformation, plainStli and bound are
// atomic; shortage has a lock of its own; log is fixed at construction (the first provider's log writer, which a
// replacement provider shares). tlsListener, tlsSettings and tlsWatch belong to the thread that configures (start-up,
// then the watcher), which changes tlsListener and tlsPort under tlsStateMutex for listenerStates. A socket in the list
// is never closed: a session removes its socket under socketsMutex before it closes it, so disconnectClients never
// touches a closed (and possibly reused) socket number.
#pragma once

#include "ListenSockets.h"
#include "Metrics.h"
#include "cAcceptShortage.h"
#include "cBriefMutex.h"
#include "cClientAdmission.h"
#include "cClientConnection.h"
#include "cClientRights.h"
#include "cPhoneRegistry.h"
#include "cProvider.h"
#include "cSessionLoop.h"
#include "cTlsListener.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace telvina {

// Set by the watcher to make the accept loops end for a restart; cleared by the plain port's loop
// that takes the next connection.
extern std::atomic<bool> shouldStop;

// Bounds that keep one peer from holding a session or memory for ever.
struct st_SessionLimits {
    // A phone's HTTP request must be complete (headers and body) within this time.
    std::chrono::milliseconds httpRequestTime{10000};
    // The first line of any connection must be complete within this time (after accept).
    std::chrono::milliseconds firstLineTime{10000};
    // An STLI session that sends no line for this long is closed; 0: never (serverClientIdleMinutes).
    std::chrono::milliseconds clientIdleTime{0};
    // Longest POST body that is processed; a longer one is refused.
    std::size_t maxPostBody = 64 * 1024;
    // Longest line a peer may send; a longer one ends the session.
    std::size_t maxLineLength = 1024 * 1024;
    // Longest request line of a phone's GET (with its line end); a longer one is refused.
    std::size_t maxRequestLine = 8 * 1024;
};

// What accept tells its owner: that the endpoint listens, and, at least every heartbeatInterval
// while every accept loop comes round, that it is alive. Set before accept runs.
struct st_AcceptHooks {
    std::function<void()> listening;
    std::function<void()> heartbeat;
    std::chrono::milliseconds heartbeatInterval{0}; // 0: no heartbeat, wait without limit
};

class cOpensslServer {
public:
    // ipAddress is the listener's log address, and the one address it listens on until
    // setListenAddresses says otherwise.
    cOpensslServer(std::shared_ptr<cProvider> provider, cPhoneRegistry* phone, std::string ipAddress, std::string port);
    virtual ~cOpensslServer();

    // True when it stopped because a restart was requested, false when the endpoint failed.
    virtual bool accept() = 0;
    // Creates the listening endpoint, or takes over the one that moveEndpoint opened for the port
    // and addresses; a failure shows up as false from accept, its reason in listenFailure.
    void initServer();
    void deinitServer();
    void addSocket(int socket);
    void removeSocket(int socket);
    // Shuts every registered socket down (their sessions end and close them) and empties the list.
    void disconnectClients();

    std::shared_ptr<cProvider> getProvider() const;
    // The server's log writer, for the listener, its sessions and the reload.
    const std::shared_ptr<LogWriter>& getLogWriter() const { return log; }
    void setProvider(std::shared_ptr<cProvider> newProvider);
    std::string getPort() const;
    void setPort(std::string newPort);
    // The addresses that the plain port listens on (configureTls takes the TLS port's from the
    // configuration); none: every IPv4 and IPv6 address. Main thread, before the accept loop starts.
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
    // The plain port and the TLS port of the configuration (when it sets one), each with whether
    // it listens now; a TLS port that the configuration moved shows beside the one still serving.
    std::vector<st_ListenerState> listenerStates() const;
    cPhoneRegistry* getPhone() const { return phone; }
    const std::string& getIpAddress() const { return ipAddress; }
    std::vector<int> getSockets() const;
    st_SessionLimits getSessionLimits() const;
    void setSessionLimits(const st_SessionLimits& newLimits);
    // Whether a new session follows event lines with DeviceInformation lines until its hello
    // decides otherwise (the serverDeviceInformation option).
    bool getDeviceInformation() const { return deviceInformation.load(); }
    void setDeviceInformation(bool on) { deviceInformation.store(on); }
    // Main thread, before the accept loop starts.
    void setAcceptHooks(st_AcceptHooks newHooks) { hooks = std::move(newHooks); }

    // Applies serverAllowedClients, serverMaxClientsPerAddress and serverPlainStli (their problems
    // are named by whoever read the configuration); connected clients that may no longer stay are
    // disconnected.
    void configureAccess(const Config& config);
    // Opens, re-opens or closes the TLS port by config's TLS options; nothing when they and their
    // files are unchanged and the port is open. A failure is named on standard output and in the
    // log; the plain port goes on as before.
    void configureTls(const Config& config);
    // Watcher thread, every pass: when the files of the TLS options changed on disk and load and
    // match, the TLS port presents them to new connections. Files that do not load or match (a
    // certificate written before its key) are tried again at the next passes without a word, and
    // named once when they still fail after tlsFileChecks passes.
    void checkTlsFiles();

    // The accept loops' side (any loop's thread).
    // Admits the socket just accepted and registers it; the peer's address. Nothing, and the
    // socket closed, when the peer is refused (logged, at most once a minute per address) or was
    // reset while it waited in the backlog (not a word: it is no refused outsider).
    std::optional<std::string> admitAccepted(int fd);
    // Names, counts, unregisters and closes an admitted socket that could not be set up.
    void setUpFailed(int fd, const std::string& clientAddress);
    // Runs the session of an admitted connection, whose peer sent received so far, on the calling
    // thread as long as it finds what it reads, to its end; should it come to wait (for more
    // input, for its last lines to go out), the session loop carries on with it.
    void serveHere(std::shared_ptr<cClientConnection> connection, std::string clientAddress, std::string received);
    // Gives an admitted connection, whose peer sent received so far, to the session loop. On the TLS
    // port its handshake may be done or still under way (the session ends it, within the
    // first-line limit counted from the accept).
    void handOver(std::shared_ptr<cClientConnection> connection, std::string clientAddress, std::string received);
    // The record of the plain port's descriptor shortages.
    cAcceptShortage& acceptShortage() { return shortage; }
    // False when serverPlainStli is off: the plain port then serves phones' HTTP requests only.
    bool plainStliAllowed() const { return plainStli.load(); }
    // True when peer (shown as clientAddress) is on the allow-list, so that its session may speak
    // STLI or read /metrics. Otherwise (a phone's address only) the refusal is counted and logged as an
    // outsider's, and the session must close without a byte.
    bool admitsClientRequests(const st_Address& peer, const std::string& clientAddress);
    // Notes that the session of socket speaks STLI: a reload that takes its address off the
    // allow-list then disconnects it even if a phone is configured there, and one that switches
    // serverPlainStli off disconnects it when it is on the plain port.
    void noteStli(int socket, bool plainPort);
    // What each client may do (serverClientRights): sessions check, start-up and the watcher configure.
    cClientRights& getRights() { return rights; }

    // The longest backlog the system grants (net.core.somaxconn), so that a burst of connects
    // waits there rather than being dropped; read once.
    static int listenBacklog();
    static constexpr int tlsFileChecks = 3;

protected:
    struct st_Peer {
        st_Address address;
        bool stli = false;      // an STLI session, on either port
        bool plainStli = false; // an STLI session on the plain port
    };

    // Gives session to the session loop; the connection on socket is unregistered when none
    // of its threads can take it.
    void adopt(const std::shared_ptr<cLoopTask>& session, int socket, const std::string& clientAddress);
    // The peer of a new connection when it is admitted (then counted until removeSocket); the
    // refusal is logged otherwise, at most once a minute per address.
    std::optional<st_Address> admitPeer(const std::string& clientAddress);
    // Why the session of a peer may no longer stay, or nothing.
    std::optional<std::string> disconnectReason(const st_Peer& peer, bool plainStliEnded) const;
    // Makes every socket of sockets (one per listen target) one per accept loop; false with the
    // reason (every socket closed) when that fails.
    bool shareAmongLoops(std::vector<int>& sockets, std::string& reason) const;
    // True when target cannot listen on onPort beside the endpoint that listens now.
    bool heldByBoundEndpoint(const st_ListenTarget& target, const std::string& onPort) const;
    // Makes the TLS port serve wanted: closes it, gives it the new files, or opens it (beside a
    // running port on another number, which closes only once the new one listens). The reason
    // when wanted cannot be served; the running port then stays as it was.
    std::optional<std::string> applyTls(const st_TlsSettings& wanted);
    // True when wanted's port cannot listen beside running: the same port on overlapping addresses.
    static bool holdsTargetsOf(const cTlsListener& running, const st_TlsSettings& wanted);
    // Moves the running TLS port to wanted's addresses on the same port, with context (taken over).
    std::optional<std::string> reopenTls(const st_TlsSettings& wanted, SSL_CTX* context);
    void reportTlsFailure(const std::string& error);
    // Makes replacement (or none) the TLS port's listener; the one it replaces closes.
    void replaceTlsListener(std::unique_ptr<cTlsListener> replacement);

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
    // How many accept loops each port has; fixed at construction.
    const std::size_t loopCount;
    // Main thread: the endpoint's sockets while it listens, loopCount for each listen target.
    std::vector<int> listening;
    std::optional<st_PlannedEndpoint> nextEndpoint; // guarded by fieldsMutex
    // What the endpoint listens on while bound, for moveEndpoint; guarded by fieldsMutex.
    struct st_BoundEndpoint {
        std::string port;
        std::vector<st_ListenTarget> targets;
    } boundEndpoint;
    std::shared_ptr<cProvider> provider;  // guarded by fieldsMutex
    const std::shared_ptr<LogWriter> log; // any thread; locks of its own
    cPhoneRegistry* phone;
    std::string ipAddress;
    std::string port;                        // guarded by fieldsMutex
    std::vector<st_Address> listenAddresses; // guarded by fieldsMutex
    std::string listenProblem;               // guarded by fieldsMutex: why the last initServer could not listen
    st_SessionLimits limits;                 // guarded by fieldsMutex
    std::atomic<bool> deviceInformation{false};
    // Every connection of both ports holds an entry in each from its accept on: sets, not lists,
    // since a report comes and goes beside thousands of clients. Guarded by socketsMutex.
    std::unordered_set<int> sockets;
    // The peer of every session's socket, from admission until that session ends (a disconnect
    // empties sockets, not this). Guarded by socketsMutex.
    std::unordered_map<int, st_Peer> peers;
    mutable cBriefMutex socketsMutex;
    cClientAdmission admission;
    cClientRights rights; // locks of its own
    std::atomic<bool> plainStli{true};
    std::unique_ptr<cTlsListener> tlsListener; // changed under tlsStateMutex
    std::string tlsPort = "0";                 // the configuration's serverTlsPort; guarded by tlsStateMutex
    mutable std::mutex tlsStateMutex;
    std::optional<st_TlsSettings> tlsSettings; // what tlsListener serves; the last options when it failed
    // The watched TLS files: the options of the configuration, the file texts last named as failing
    // (not tried again while they stay), and how many passes the current texts have failed.
    struct st_TlsWatch {
        std::optional<st_TlsSettings> wanted;
        std::string failedContents;
        int failedChecks = 0;
    } tlsWatch;
    mutable cBriefMutex fieldsMutex;
    std::atomic<bool> bound{false}; // set by the main thread: initServer's endpoint is listening
    st_AcceptHooks hooks;           // main thread
    cAcceptShortage shortage;       // the plain port's loops; a lock of its own
};

class cOpensslServerNoSsl : public cOpensslServer {
public:
    using cOpensslServer::cOpensslServer;
    bool accept() override;
};

// The session of an admitted connection, for the session loop; received holds bytes already read
// from a plain connection (the start of its first line, or more). It logs its start and, unless it
// is begun on an accept loop for a phone's whole request, turns TCP keep-alive on.
std::shared_ptr<cLoopTask> newSession(cOpensslServer& listener, std::shared_ptr<cClientConnection> connection,
                                      std::string clientAddress, std::string received, bool keepAlive = true);
// The whole session of a connection without a socket (a chain that never makes a read wait), on
// the calling thread; the last lines go out before it lets connection go.
void communicate(cOpensslServer* listener, std::shared_ptr<cClientConnection> connection, std::string clientAddress);

} // namespace telvina
