// The TLS port: a listening socket of its own with an accept thread. Every connection it accepts is
// handed to the main listener, which admits it and starts its session like one from the plain port;
// the TLS handshake then runs in that session's thread.
//
// Threads: opened, given new contexts and destroyed by the thread that configures the listener
// (main at start-up, the watcher on a reload and when the files change); its accept thread binds
// the port (again every listenRetryDelay while it is taken) and calls
// cOpensslServer::serveTlsConnection. The destructor
// stops and joins the accept thread and closes the listening socket; sessions already started keep
// their TLS sessions (each holds a reference to the context).
#pragma once

#include "Config.h"
#include "ListenSockets.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class cOpensslServer;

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
    static std::unique_ptr<cTlsListener> open(cOpensslServer& listener, const std::vector<st_Address>& addresses,
                                              const std::string& port, SSL_CTX* context, bool retry,
                                              std::string& error);
    ~cTlsListener();
    cTlsListener(const cTlsListener&) = delete;
    cTlsListener& operator=(const cTlsListener&) = delete;

    const std::string& port() const { return portText; }
    const std::vector<st_Address>& addresses() const { return listenAddresses; }
    // False while the port is taken and tried again.
    bool isListening() const { return listening.load(); }
    // New connections get context (taken over) from now on; sessions already started keep theirs.
    void replaceContext(SSL_CTX* context);
    // The context for the next connection, with a reference of the caller's own.
    SSL_CTX* contextReference();

private:
    cTlsListener(cOpensslServer& listener, const std::vector<st_Address>& addresses, const std::string& port,
                 SSL_CTX* context, std::vector<int> listenSockets, int stopRead, int stopWrite);
    void run();
    // Tries the port until it listens (true) or stop is asked (false).
    bool listenUntilStopped();
    // Waits until connections are waiting or stop is asked: the listening sockets that have one;
    // none on stop.
    std::vector<int> waitForConnections();
    // Takes one waiting connection of listenSocket to its session; false when stop is asked while
    // a failing accept (no descriptors left) waits before it is tried again.
    bool acceptFrom(int listenSocket);
    bool stopAskedWithin(std::chrono::milliseconds wait);

    cOpensslServer& listener;
    const std::vector<st_Address> listenAddresses;
    const std::string portText;
    SSL_CTX* context; // guarded by contextMutex
    std::mutex contextMutex;
    std::vector<int> listenSockets; // empty until the port listens; then the accept thread's
    std::atomic<bool> listening{false};
    int stopRead, stopWrite; // a pipe: a byte written to it ends the accept thread
    std::thread worker;
};
