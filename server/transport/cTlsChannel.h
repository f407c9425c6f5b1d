// The server side of one TLS session over a non-blocking socket.
//
// One thread reads (whichever serves the owning session) while other threads write (the writer of
// the connection's output queue), all on one SSL object. Every SSL call runs under sslMutex and
// returns at once, since the socket never blocks: a handshake step or read that needs the socket
// says which way (wantRead, wantWrite), for the caller to wait for it without the lock, and a write
// that the socket does not take returns, to be offered again when it does. So no two SSL calls on
// the object ever run at once, and a write never waits for a read.
//
// A read takes what the socket holds only as far as the TLS layer needs: bytes of a record it has
// decrypted may stay in the SSL object while the socket is empty. The reader therefore reads until
// wantRead before it waits for the socket.
//
// Idle, the SSL object holds no read or write buffer (SSL_MODE_RELEASE_BUFFERS).
//
// Threads: handshakeStep and read belong to the thread that serves the owning session at the
// time; write may be called from any thread, one at a time (the owner's output queue has one
// writer). sslMutex guards ssl.
#pragma once

#include "TlsErrors.h"

#include <openssl/ssl.h>

#include <mutex>
#include <string>

namespace telvina {

class cTlsChannel {
public:
    // wantRead and wantWrite: nothing can be done until the socket is readable or writable.
    enum class Outcome { done, closed, failed, wantRead, wantWrite };

    // Takes ownership of ssl and switches socket to non-blocking; the socket stays the caller's.
    cTlsChannel(int socket, SSL* ssl);
    ~cTlsChannel();
    cTlsChannel(const cTlsChannel&) = delete;
    cTlsChannel& operator=(const cTlsChannel&) = delete;

    // As much of the server's handshake as the socket allows now: done, wantRead or wantWrite (call
    // again when the socket is ready), or failed with the TLS library's reason. A client that
    // begins in plain text (no TLS record starts with a printable byte) fails at once, before any
    // byte is taken from the socket; plainTextStart then holds what it sent first. Once it has
    // failed, it fails again at once with the same reason.
    Outcome handshakeStep(std::string& reason);
    // Up to the first 8 bytes of a client that began in plain text; empty otherwise.
    const std::string& plainTextStart() const { return plainText; }
    // Writes the text on the socket outside TLS, for a client that spoke plain text: what the
    // socket takes now. Owning session, after a failed handshake only.
    void sendPlainText(const std::string& text);
    // Reads up to length bytes now: done with at least one, wantRead or wantWrite when the TLS
    // layer holds nothing more and needs the socket, closed or failed.
    Outcome read(char* buffer, int length, int& got);
    // Writes up to length bytes now (done, with at least one written), or wantWrite (wantRead)
    // when the socket takes nothing now; offer the same bytes again then, at least as many.
    Outcome write(const char* bytes, int length, int& written);
    // Sends the TLS close alert, without waiting for the peer's.
    void closeNotify();
    // The subject of the certificate the peer showed (one line), empty when it showed none.
    std::string peerSubject() const;
    // The common name of a client certificate that the handshake verified; empty otherwise.
    std::string peerCommonName() const;

private:
    // One SSL call under the lock; the result and SSL_get_error of it, and the library's reason.
    struct st_Call {
        int result = 0;
        int error = SSL_ERROR_NONE;
        std::string reason;
    };
    template <typename Operation>
    st_Call locked(Operation operation);

    // Looks at the client's first bytes without taking them and keeps them when they are plain
    // text (failed); wantRead while none have come.
    Outcome peekPlainText();

    Outcome failed(std::string why, std::string& reason);

    int fd;
    bool peeked = false;   // the first bytes were looked at; owning session only
    std::string plainText; // owning session only
    std::string failure;   // why the handshake failed; owning session only
    SSL* ssl;              // guarded by sslMutex
    mutable std::mutex sslMutex;
};

} // namespace telvina
