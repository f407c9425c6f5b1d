// One outgoing HTTP or HTTPS exchange with its in-memory connection log.
//
// Thread rule: an object is used by one thread from construction to destruction; the time limits
// are process-wide atomics.
// Calling order: construct; connect(); write the request; read the response; clear(); safe_end();
// on failure getLog().
#pragma once

#include "TlsClientSettings.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace telvina {

class cHttpExchange {
public:
    cHttpExchange(std::string host, std::string port, st_TlsClientSettings tls);
    ~cHttpExchange();
    cHttpExchange(const cHttpExchange&) = delete;
    cHttpExchange& operator=(const cHttpExchange&) = delete;

    int initializeContext();
    int set_secure();
    int secureConnect();
    bool connect();
    int verify_connection();
    void clear();
    void safe_end();
    std::string getLog() const;
    // Appends one entry, ending in one line feed, to the connection log; the TLS library's queued
    // errors, escaped, go onto that entry's line after ": ".
    void updateLog(const std::string& message);

    // The connection chain requests are written to and responses read from; null before connect().
    BIO* getWeb() const { return web; }
    // The socket of the open connection, -1 when there is none.
    int getSocket() const;
    // Why the last connect() found no peer, in the system's words where it gave them; empty when it
    // failed otherwise or did not fail.
    const std::string& connectFailure() const { return tcpFailure; }
    // Writes all bytes; false (and a connection-log entry) on failure or time-out.
    bool writeAll(const std::string& bytes);

    // A connection log as it goes into the server log: one line, the messages of its entries in
    // order without their time stamps, " | " between them, and without the full stop of the last
    // one ("...failed.\n" loses ".\n"; "...on port 443\n" keeps its last digit).
    static std::string trimmedLog(const std::string& log);
    // host as it stands before a port or in a Host header: an IPv6 address in brackets.
    static std::string uriHost(const std::string& host);

    // Time limits of every outgoing connection, in seconds: connecting, and each read or write.
    static void setTimeouts(int connectSeconds, int ioSeconds);
    // The limit, in seconds, of any single read or write.
    static int ioLimit();

private:
    // Makes the handshake's verification require that the certificate names host.
    bool expectPeerName();
    // Loads the client key and certificate of the "FMPlugin" mode into ctx.
    bool setUpClientCertificate();
    // Opens the TCP connection of web's connect BIO within the connect limit, then sets the I/O limits.
    bool openTcp();

    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    std::string host;
    std::string port;
    st_TlsClientSettings tls;
    BIO* web = nullptr;
    std::string log;
    std::string tcpFailure;
    bool ended = false;
};

} // namespace telvina
