// TLS for the soak run: a CA, the server's certificate and a client certificate made with the
// openssl command in the server folder, and the client side of a TLS connection.
//
// Threads: makeSoakPki and the context's construction on the main thread; connect from any client
// thread (an SSL_CTX may be shared once set up).
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace telvina {

// ca.pem, server.pem/server.key (for 127.0.0.1) and client.pem/client.key in folder; false when
// openssl failed (its output is in folder/openssl.txt).
bool makeSoakPki(const std::string& folder);

class cSoakTlsContext {
public:
    // Trusts folder/ca.pem for the server and shows folder/client.pem.
    explicit cSoakTlsContext(const std::string& folder);
    ~cSoakTlsContext();
    cSoakTlsContext(const cSoakTlsContext&) = delete;
    cSoakTlsContext& operator=(const cSoakTlsContext&) = delete;

    bool ready() const { return context != nullptr; }
    // The TLS session over a connected socket, the handshake done within ten seconds and the
    // socket non-blocking afterwards; null when the handshake failed.
    SSL* connect(int fd) const;

private:
    SSL_CTX* context = nullptr;
};

} // namespace telvina
