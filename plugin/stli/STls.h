// STls: the client side of one TLS session over a connected, non-blocking socket.
//
// The receive thread reads and the host's thread writes on one SSL object. Every SSL call runs
// under sslLock and returns at once, since the socket never blocks; the waits for the socket (poll)
// happen without the lock, so a read that waits for data never holds up a write.
//
// Threads: handshake on the host's thread before the receive thread starts; afterwards read on the
// receive thread, write on the host's thread. sslLock guards ssl. The socket stays the caller's.
#pragma once

#include "SErrors.h"
#include "Sockets.h"

#include <mutex>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace telvina {

// What the database set with Phone_Set for TLS connections.
struct st_TlsOptions {
    bool enabled = false;
    std::string caFile;          // trusted authorities; empty: the system's default trust store
    std::string certificateFile; // client certificate (chain), optional
    std::string keyFile;         // its private key
};

class STls {
public:
    // The error number of every TLS failure; the reason is in the message text.
    static constexpr int kTlsFailed = kErrTls;

    // False in a build without TLS (as on Windows, for want of an OpenSSL build there): the
    // handshake then fails at once with kErrTlsUnavailable.
    static bool available();

    STls() = default;
    ~STls();
    STls(const STls&) = delete;
    STls& operator=(const STls&) = delete;

    // Sets up the TLS session on socket and runs the handshake for at most the seconds, checking
    // the server's certificate against host (a name or an IP address). 0, or kTlsFailed with the
    // reason ("TLS: ...") in failure.
    int handshake(platform::Socket socket, const char* host, const st_TlsOptions& options, float seconds,
                  std::string& failure);
    // Reads up to length bytes, waiting without limit: the count, 0 when the session or the
    // connection ended (failure then holds the reason of a TLS error, else stays empty).
    int read(char* buffer, int length, std::string& failure);
    // Writes every byte: 0, or the system error number (or kTlsFailed) when writing fails.
    int write(const char* bytes, std::size_t length);

private:
    int fail(const std::string& reason, std::string& failure);
    bool makeContext(const st_TlsOptions& options, std::string& failure);
    bool checkHostOnHandshake(const char* host);
    // Waits until the socket is ready for what the last SSL call wanted (-1: no limit).
    bool waitFor(int sslError, int milliseconds) const;
    // One SSL call under the lock: its result, and SSL_get_error of it.
    template <typename Operation>
    int locked(Operation operation, int& sslError);

    platform::Socket fd = platform::kNoSocket;
    ssl_ctx_st* context = nullptr;
    ssl_st* ssl = nullptr; // guarded by sslLock
    std::mutex sslLock;
};

} // namespace telvina
