// A loopback TCP client for talking to a server under test, plain or, after startTls, over TLS.
// One thread uses a client at a time; it has no lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace telvina::test {

struct TlsClientOptions {
    std::string caFile;          // trusted authority; empty: the server's certificate is not checked
    std::string certificateFile; // client certificate, optional
    std::string keyFile;
    std::string host = "127.0.0.1"; // the name or address the server's certificate must match
};

class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Connects to 127.0.0.1:port (closing any earlier connection), from sourceAddress when it is
    // given (any loopback address, such as 127.0.0.2); a source of IPv6 (::1) connects to [::1]:port.
    bool connect(int port, const std::string& sourceAddress = "");
    // Runs a TLS handshake on the open connection; later sends and reads go through TLS. False,
    // with the library's reason in error, when it fails.
    bool startTls(const TlsClientOptions& options, std::string* error = nullptr);
    // Sends every byte; false when the connection failed.
    bool send(const std::string& bytes);
    // One line with its line feed (and CR before it, if any); nothing when no whole line
    // arrives within wait. Bytes after the line stay buffered for the next read.
    std::optional<std::string> readLine(std::chrono::milliseconds wait);
    // Everything buffered and received until the peer closes or wait ends.
    std::string readUntilClosed(std::chrono::milliseconds wait);
    // True when the peer closes within wait; received bytes stay buffered.
    bool waitClosed(std::chrono::milliseconds wait);
    // Ends the sending direction: the peer reads the end of the stream; receiving goes on.
    bool shutdownSend();
    void close();
    bool isOpen() const { return fd >= 0; }

private:
    // Reads what is available within the deadline into buffer; false on timeout, true otherwise.
    bool receiveSome(std::chrono::steady_clock::time_point deadline);

    int fd = -1;
    SSL_CTX* tlsContext = nullptr;
    SSL* tls = nullptr;
    bool peerClosed = false;
    std::string buffer;
};

// True when the metrics page of the server on port, read from 127.0.0.1, holds sample within wait.
bool metricsPageShows(int port, const std::string& sample, std::chrono::milliseconds wait);

// The body of a whole HTTP response; empty when its headers do not end.
std::string httpBodyOf(const std::string& response);
// The value of one series ("name" or "name{labels}") on a metrics page; -1 when it is not there.
double metricValueOn(const std::string& page, const std::string& series);

} // namespace telvina::test
