// The server side of one TLS session over a non-blocking socket.
//
// One thread reads (the owning session) while other threads write (the writer of the connection's
// output queue), all on one SSL object. Every SSL call runs under sslMutex and returns at once,
// since the socket never blocks; a read waits for the socket (poll) without the lock, and a write
// that the socket does not take returns, to be offered again when it does. So no two SSL calls on
// the object ever run at once, and a write never waits for a read to end.
//
// The handshake may begin in steps that never wait (handshakeStep, on the accept loop that holds
// the connection before its session) and end in the session (handshake); its outcome is kept.
//
// Threads: handshakeStep and peek belong to the accept loop, handshake and read to the owning
// session thread after it; write may be called from any thread, one at a time (the owner's output
// queue has one writer). sslMutex guards ssl; the handshake's state belongs to whoever holds the
// connection (loop, then session).
#pragma once

#include "TlsErrors.h"

#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

class cTlsChannel {
public:
    using Clock = std::chrono::steady_clock;
    enum class Outcome { done, closed, timedOut, failed, wouldBlock };

    // Takes ownership of ssl and switches socket to non-blocking; the socket stays the caller's.
    cTlsChannel(int socket, SSL* ssl);
    ~cTlsChannel();
    cTlsChannel(const cTlsChannel&) = delete;
    cTlsChannel& operator=(const cTlsChannel&) = delete;

    // The server's handshake, until deadline. On failure reason holds the TLS library's reason.
    // A client that begins in plain text (no TLS record starts with a printable byte) fails at
    // once, before any byte is taken from the socket; plainTextStart then holds what it sent first.
    // Gives the kept outcome at once when the handshake has ended already.
    Outcome handshake(Clock::time_point deadline, std::string& reason);
    // One step of the handshake that never waits: done, failed (the reason kept for handshake),
    // or wouldBlock until the socket is readable (or writable, with wantWrite).
    Outcome handshakeStep(bool& wantWrite);
    // True once the handshake has succeeded.
    bool handshakeDone() const { return state == eHandshake::done; }
    // Up to length bytes (at least one, in got) of what the client has sent, left to be read: done,
    // wouldBlock while nothing has come, closed or failed. Never waits.
    Outcome peek(char* buffer, int length, int& got);
    // Up to the first 8 bytes of a client that began in plain text; empty otherwise.
    const std::string& plainTextStart() const { return plainText; }
    // Writes the text on the socket outside TLS, for a client that spoke plain text: what the
    // socket takes now. Owning session thread, after a failed handshake only.
    void sendPlainText(const std::string& text);
    // Reads up to length bytes (at least one) before deadline (none: no limit).
    Outcome read(char* buffer, int length, std::optional<Clock::time_point> deadline, int& got);
    // Writes up to length bytes now (done, with at least one written), or wouldBlock when the
    // socket takes nothing now; offer the same bytes again then, at least as many.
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
    // Waits until the socket is ready for what the last call wanted; false when deadline passed.
    bool waitFor(int sslError, std::optional<Clock::time_point> deadline) const;

    // Looks at the client's first bytes without waiting and keeps them when they are plain text:
    // failed then, wouldBlock while none have come, done otherwise.
    Outcome checkPlainText();
    Outcome handshakeFailed(std::string reason);

    enum class eHandshake { started, done, failed };

    int fd;
    // The handshake's state: the loop's, then the owning session thread's.
    eHandshake state = eHandshake::started;
    bool plainTextChecked = false;
    std::string failure; // why the handshake failed
    std::string plainText;
    SSL* ssl; // guarded by sslMutex
    mutable std::mutex sslMutex;
};
