// The TLS port: listening sockets of its own (one per listen address and accept loop) with accept
// loops of its own (cIntakeLoops), which admit every connection through the connection registry, run its
// handshake in steps that never wait and then serve it as the plain port's loops do.
//
// Threads: opened, given new contexts and destroyed by the thread that configures the listener
// (main at start-up, the watcher on a reload and when the files change); its thread binds the port
// (again every listenRetryDelay while it is taken), then runs the accept loops until the
// destructor stops it; the loops take contexts through contextReference; any thread may ask
// listenProblem and certificateExpiry. The destructor stops and
// joins them and closes the listening sockets; sessions already started keep their TLS sessions
// (each holds a reference to the context).
#pragma once

#include "Config.h"
#include "ListenSockets.h"
#include "cWakeDescriptor.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace telvina {

class cServices;

// The TLS options of a configuration, with the text of the files they name, so that a reload also
// notices a renewed certificate.
struct st_TlsSettings {
    std::string port = "0";
    std::vector<st_Address> listenAddresses; // none: every IPv4 and IPv6 address
    std::string certificateFile;
    std::string keyFile;
    std::string clientCAFile;
    std::string fileContents;

    bool enabled() const { return port != "0"; }
    bool operator==(const st_TlsSettings& other) const = default;
};

st_TlsSettings tlsSettingsOf(const Config& config);
// settings with the texts of its files as they are on disk now.
st_TlsSettings withFileContents(st_TlsSettings settings);

// The port's TLS context: TLS 1.2 at least, the certificate chain and its key and, with a client
// CA, a required client certificate signed by it. Null with a message in error on failure.
SSL_CTX* makeServerTlsContext(const st_TlsSettings& settings, std::string& error);

class cTlsListener {
public:
    // Listens on port on addresses (none: every IPv4 and IPv6 address) with context (taken over,
    // also on failure). When the port cannot listen now: with retry, a listener whose thread tries
    // it again every listenRetryDelay, saying so each time; without, null with the reason in error.
    // Null with the reason too when port is no port number.
    static std::unique_ptr<cTlsListener> open(cServices& services, const std::vector<st_Address>& addresses,
                                              const std::string& port, SSL_CTX* context, bool retry,
                                              std::string& error);
    ~cTlsListener();
    cTlsListener(const cTlsListener&) = delete;
    cTlsListener& operator=(const cTlsListener&) = delete;

    const std::string& port() const { return portText; }
    const std::vector<st_Address>& addresses() const { return listenAddresses; }
    // False while the port is taken and tried again.
    bool isListening() const { return listening.load(); }
    // Why the port could not listen at the last try (the system's words); empty once it listens.
    std::string listenProblem() const;
    // When the certificate that new connections get expires, in seconds since the Unix epoch.
    std::optional<double> certificateExpiry() const;
    // New connections get context (taken over) from now on; sessions already started keep theirs.
    void replaceContext(SSL_CTX* context);
    // The context for the next connection, with a reference of the caller's own.
    SSL_CTX* contextReference();

private:
    cTlsListener(cServices& services, const std::vector<st_Address>& addresses, const std::string& port,
                 SSL_CTX* context, std::vector<int> listenSockets, cWakeDescriptor stop);
    void run();
    // Tries the port until it listens (true) or stop is asked (false).
    bool listenUntilStopped();
    // The port's sockets on addresses, one per listen target and accept loop; none, with the
    // reason, when one cannot listen.
    static std::vector<int> listenOnAddresses(const std::vector<st_Address>& addresses, uint16_t number,
                                              std::string& reason);
    // Waits up to wait (none: without limit); true when stop was asked.
    bool stopAskedWithin(std::optional<std::chrono::milliseconds> wait);
    void setProblem(const std::string& reason);

    cServices& services;
    const std::vector<st_Address> listenAddresses;
    const std::string portText;
    SSL_CTX* context;    // guarded by contextMutex
    std::string problem; // guarded by contextMutex
    mutable std::mutex contextMutex;
    std::vector<int> listenSockets; // empty until the port listens; then the thread's
    std::atomic<bool> listening{false};
    cWakeDescriptor stop; // its wake ends the accept thread; never drained
    std::thread worker;
};

} // namespace telvina
