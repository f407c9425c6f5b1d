// The TLS port: a listening socket of its own with an accept thread. Every connection it accepts is
// handed to the main listener, which admits it and starts its session like one from the plain port;
// the TLS handshake then runs in that session's thread.
//
// Threads: opened and destroyed by the thread that configures the listener (main at start-up, the
// watcher on a reload); its accept thread calls cOpensslServer::serveTlsConnection. The destructor
// stops and joins the accept thread and closes the listening socket; sessions already started keep
// their TLS sessions (each holds a reference to the context).
#pragma once

#include "Config.h"

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <thread>

class cOpensslServer;

// The TLS options of a configuration, with the text of the files they name, so that a reload also
// notices a renewed certificate.
struct st_TlsSettings {
    std::string port = "0";
    std::string certificateFile;
    std::string keyFile;
    std::string clientCAFile;
    std::string fileContents;

    bool enabled() const { return port != "0"; }
    bool operator==(const st_TlsSettings& other) const = default;
};

st_TlsSettings tlsSettingsOf(const Config& config);

// The port's TLS context: TLS 1.2 at least, the certificate chain and its key and, with a client
// CA, a required client certificate signed by it. Null with a message in error on failure.
SSL_CTX* makeServerTlsContext(const st_TlsSettings& settings, std::string& error);

class cTlsListener {
public:
    // Listens on every IPv4 interface on settings' port; null with a message in error on failure.
    static std::unique_ptr<cTlsListener> open(cOpensslServer& listener, const st_TlsSettings& settings,
                                              std::string& error);
    ~cTlsListener();
    cTlsListener(const cTlsListener&) = delete;
    cTlsListener& operator=(const cTlsListener&) = delete;

private:
    cTlsListener(cOpensslServer& listener, SSL_CTX* context, int listenSocket, int stopRead, int stopWrite);
    void run();
    // Waits until a connection is waiting or stop is asked; false on stop.
    bool waitForConnection();

    cOpensslServer& listener;
    SSL_CTX* context;
    int listenSocket;
    int stopRead, stopWrite; // a pipe: a byte written to it ends the accept thread
    std::thread worker;
};
