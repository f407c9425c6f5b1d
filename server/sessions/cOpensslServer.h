// The listening endpoint (an OpenSSL accept BIO), the registry of connected client sockets and
// the accept loop that gives every connection a session thread of its own (from cSessionPool).
//
// Threads: accept/initServer/deinitServer run on the main thread; session threads call
// removeSocket, getProvider, getLogWriter, getSessionLimits, getDeviceInformation and notePlainStli; the watcher
// thread calls disconnectClients, setProvider, setPort, setDeviceInformation, configureAccess and
// configureTls; the TLS port's accept thread calls serveTlsConnection. socketsMutex guards sockets
// and peers; fieldsMutex guards provider, port and limits; deviceInformation and plainStli are
// atomic; log is fixed at construction (the first provider's log writer, which a replacement
// provider shares). tlsListener and tlsSettings belong to the thread that configures (start-up, then the
// watcher).
// A socket in the list is never closed: a session removes its socket under socketsMutex before it
// closes it, so disconnectClients never touches a closed (and possibly reused) socket number.
#pragma once

#include "cClientAdmission.h"
#include "cPhone.h"
#include "cProvider.h"
#include "cTlsListener.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Set by the watcher to make the accept loop return for a restart; cleared by accept.
extern std::atomic<bool> shouldStop;

// Bounds that keep one peer from holding a session thread or memory for ever.
struct st_SessionLimits {
    // A phone's HTTP request must be complete (headers and body) within this time.
    std::chrono::milliseconds httpRequestTime{10000};
    // Longest POST body that is processed; a longer one is refused.
    std::size_t maxPostBody = 64 * 1024;
    // Longest line a peer may send; a longer one ends the session.
    std::size_t maxLineLength = 1024 * 1024;
    // Longest request line of a phone's GET (with its line end); a longer one is refused.
    std::size_t maxRequestLine = 8 * 1024;
};

// What the accept loop tells its owner: that the endpoint listens, and, at least every
// heartbeatInterval while it waits for connections, that it is alive. Set before accept runs.
struct st_AcceptHooks {
    std::function<void()> listening;
    std::function<void()> heartbeat;
    std::chrono::milliseconds heartbeatInterval{0}; // 0: no heartbeat, wait without limit
};

class cOpensslServer {
public:
    cOpensslServer(std::shared_ptr<cProvider> provider, cPhone* phone, std::string ipAddress, std::string port);
    virtual ~cOpensslServer();

    // True when it stopped because a restart was requested, false when the endpoint failed.
    virtual bool accept() = 0;
    // Creates the listening endpoint; a failure shows up as false from accept.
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
    cPhone* getPhone() const { return phone; }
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

    // Applies serverAllowedClients, serverMaxClientsPerAddress and serverPlainStli (messages on
    // standard output); connected clients that may no longer stay are disconnected.
    void configureAccess(const Config& config);
    // Opens, re-opens or closes the TLS port by config's TLS options; nothing when they and their
    // files are unchanged and the port is open. A failure is named on standard output and in the
    // log; the plain port goes on as before.
    void configureTls(const Config& config);
    // Serves a connection that the TLS port accepted (the socket is taken over).
    void serveTlsConnection(int socket, SSL_CTX* context);
    // False when serverPlainStli is off: the plain port then serves phones' HTTP requests only.
    bool plainStliAllowed() const { return plainStli.load(); }
    // Notes that the session of socket, on the plain port, speaks STLI: switching serverPlainStli
    // off then disconnects it.
    void notePlainStli(int socket);

    // The longest backlog the system grants (net.core.somaxconn), so that a burst of connects
    // waits there rather than being dropped; read once.
    static int listenBacklog();

    // How often accepting is tried again while the system lacks descriptors or memory.
    static constexpr std::chrono::milliseconds shortageRetry{50};
    static constexpr std::chrono::seconds shortageLogInterval{60};

protected:
    struct st_Peer {
        st_Address address;
        bool plainStli = false; // an STLI session on the plain port
    };

    // Admits the socket just accepted (or closes it at once), registers it and starts its session.
    void startSession(int fd);
    // Admits, registers and starts the session of a socket from either port; tls is the TLS port's
    // context, null for the plain port.
    void startAdmittedSession(int fd, SSL_CTX* tls);
    // The session's thread: wraps the socket in its chain (TLS with tls) and runs the session.
    void runSession(int fd, SSL_CTX* tls, std::string clientAddress);
    // The peer of a new connection when it is admitted (then counted until removeSocket); the
    // refusal is logged otherwise, at most once a minute per address.
    std::optional<st_Address> admitPeer(const std::string& clientAddress);
    // Why the session of a peer may no longer stay, or nothing.
    std::optional<std::string> disconnectReason(const st_Peer& peer, bool plainStliEnded) const;
    // Waits for the next connection; its socket, or -1 when the listening socket failed. A lack of
    // descriptors or memory is waited out (logged once per episode).
    int acceptNext();
    void waitForResources(int error);
    void noteShortage(int error);
    void endShortage();
    static bool isShortage(int error);
    static bool isPeerFailure(int error);
    // Waits until a connection is waiting to be accepted, beating the heartbeat meanwhile; false
    // when the listening socket failed.
    bool waitForConnection();

    BIO* acceptBio = nullptr;
    std::shared_ptr<cProvider> provider;  // guarded by fieldsMutex
    const std::shared_ptr<LogWriter> log; // any thread; locks of its own
    cPhone* phone;
    std::string ipAddress;
    std::string port;        // guarded by fieldsMutex
    st_SessionLimits limits; // guarded by fieldsMutex
    std::atomic<bool> deviceInformation{false};
    std::vector<int> sockets; // guarded by socketsMutex
    // The peer of every session's socket, from admission until that session ends (a disconnect
    // empties sockets, not this). Guarded by socketsMutex.
    std::map<int, st_Peer> peers;
    mutable std::mutex socketsMutex;
    cClientAdmission admission;
    std::atomic<bool> plainStli{true};
    std::unique_ptr<cTlsListener> tlsListener;
    std::optional<st_TlsSettings> tlsSettings;
    mutable std::mutex fieldsMutex;
    bool bound = false;      // main thread: initServer's endpoint is listening
    st_AcceptHooks hooks;    // main thread
    bool inShortage = false; // main thread: accepting waits for descriptors or memory
    // Main thread: whether this shortage was logged, when one last was, how many were not since.
    bool shortageLogged = false;
    bool shortageEverLogged = false;
    std::chrono::steady_clock::time_point lastShortageLog;
    std::size_t unloggedShortages = 0;
};

class cOpensslServerNoSsl : public cOpensslServer {
public:
    using cOpensslServer::cOpensslServer;
    bool accept() override;
};

// The session body of one accepted connection; the last lines go out before it lets connection go.
void communicate(cOpensslServer* listener, std::shared_ptr<cClientConnection> connection, std::string clientAddress);
