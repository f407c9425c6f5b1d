// A loopback HTTP or HTTPS peer for tests: listens on 127.0.0.1 on a free port, records every
// request and answers it with what the test sets, then closes the connection.
//
// Threads: one accept thread plus one thread per connection, all joined by the destructor (which
// also cuts open connections, so it never waits on a silent client). Every public member may be
// called from any thread; the recorded requests, the response queue and the handler are guarded
// by mutex.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace telvina::test {

// One request as it arrived: the head is read up to the blank line, the body by Content-Length.
struct RecordedRequest {
    std::string raw;                  // every byte received, head and body
    std::string requestLine;          // without CR LF, e.g. "GET /x HTTP/1.1"
    std::vector<std::string> headers; // header lines without CR LF, in order
    std::string body;

    std::string method() const; // first word of the request line
    std::string target() const; // second word of the request line
    // Value of the first header with this name (case-insensitive), without leading blanks; "" when absent.
    std::string header(const std::string& name) const;
};

class LocalHttpServer {
public:
    enum class Mode {
        answer,             // read the request, record it, answer it
        stall,              // accept and do nothing at all (no TLS handshake, no reading, no answer)
        stallAfterRequest,  // complete the handshake, read and record the request, never answer
        closeWithoutAnswer, // read and record the request, then close without a byte
    };

    struct Options {
        bool tls = false;
        std::string certificateFile; // server certificate (PEM), with tls
        std::string keyFile;         // its private key (PEM), with tls
        std::string clientCaFile;    // with tls: when set, a client certificate signed by it is required
        int maxProtocolVersion = 0;  // with tls: the highest version offered, such as TLS1_2_VERSION; 0: any
        Mode mode = Mode::answer;
        std::chrono::milliseconds ioLimit{5000}; // longest wait for one read of a client
    };

    using Handler = std::function<std::string(const RecordedRequest&)>;

    LocalHttpServer();
    explicit LocalHttpServer(Options options);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    int port() const { return listenPort; }
    std::string portText() const { return std::to_string(listenPort); }

    void setMode(Mode mode);
    // Computes the raw response of every request that finds the queue empty.
    void setHandler(Handler handler);
    // Raw responses given to the next requests in order, before the handler is asked.
    void queueResponse(std::string rawResponse);

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    // Waits until at least count requests were recorded; false when limit passed first.
    bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;
    size_t connectionCount() const;   // accepted connections
    size_t handshakeFailures() const; // TLS connections whose handshake failed

    // "HTTP/1.1 <status> <reason>" with Content-Length, Connection: close, extra header lines
    // (each ending in CR LF) and body.
    static std::string response(int status, const std::string& reason, const std::string& body = "",
                                const std::string& extraHeaders = "");
    static const std::string defaultResponse; // 200 OK with an empty body

private:
    void acceptLoop();
    void serve(int fd);
    void serveConnection(int fd, SSL* ssl);
    bool readRequest(int fd, SSL* ssl, RecordedRequest& request);
    bool readSome(int fd, SSL* ssl, std::string& into);
    void writeAll(int fd, SSL* ssl, const std::string& bytes);
    std::string nextResponse(const RecordedRequest& request);
    void record(const RecordedRequest& request);
    void waitForStop();
    void setUpTls();

    Options options;
    int listenFd = -1;
    int listenPort = 0;
    SSL_CTX* ctx = nullptr; // written before the accept thread starts, then read-only
    std::atomic<bool> stopping{false};
    std::atomic<Mode> mode;
    std::atomic<size_t> accepted{0};
    std::atomic<size_t> failedHandshakes{0};

    mutable std::mutex mutex; // guards everything below
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> recorded;
    std::deque<std::string> queued;
    Handler handler;
    std::set<int> openFds; // connection sockets still open, cut by the destructor
    std::vector<std::thread> workers;

    std::thread acceptor;
};

// Options for a TLS server with this certificate and key (PEM files).
LocalHttpServer::Options tlsOptions(const std::string& certificate, const std::string& key);

} // namespace telvina::test
