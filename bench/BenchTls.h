// TLS pieces of the benchmarks: a throw-away self-signed server certificate, and client sessions
// over connected loopback sockets. One thread uses a session at a time.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace telvina {

namespace bench {

// Writes a new self-signed certificate for 127.0.0.1 and its key into folder (ending with '/')
// as server.pem and server.key; false when that fails.
bool writeSelfSignedCertificate(const std::string& folder);

// A client TLS session over fd (which stays the caller's); the server's certificate is not
// checked, as the benchmark talks to its own server.
class cTlsClient {
public:
    explicit cTlsClient(int fd);
    ~cTlsClient();
    cTlsClient(const cTlsClient&) = delete;
    cTlsClient& operator=(const cTlsClient&) = delete;

    bool handshake();
    bool sendAll(const std::string& bytes);
    // One line with its CR LF, waiting at most the milliseconds; empty when none came.
    std::string readLine(int milliseconds);
    // Makes the socket non-blocking, for countNewLines.
    void stopBlocking();
    // Reads what is there without waiting (after stopBlocking); the number of line feeds in it,
    // -1 when the session ended.
    int countNewLines();

private:
    int socket;
    SSL* ssl;
    std::string buffer;
};

} // namespace bench

} // namespace telvina
