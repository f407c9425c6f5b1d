#include "LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace telvina::test {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string word(const std::string& line, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        start = line.find(' ', start);
        if (start == std::string::npos) return "";
        ++start;
    }
    return line.substr(start, line.find(' ', start) - start);
}

// Fills the request line and headers from head (the bytes before the blank line).
void parseHead(const std::string& head, RecordedRequest& request) {
    size_t start = 0;
    bool first = true;
    while (start < head.size()) {
        size_t end = head.find('\n', start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first)
            request.requestLine = line;
        else if (!line.empty())
            request.headers.push_back(line);
        first = false;
        start = end + 1;
    }
}

size_t contentLength(const RecordedRequest& request) {
    std::string value = request.header("Content-Length");
    if (value.empty()) return 0;
    try {
        return std::stoul(value);
    } catch (const std::exception&) {
        return 0;
    }
}

void ignoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

} // namespace

std::string RecordedRequest::method() const { return word(requestLine, 0); }
std::string RecordedRequest::target() const { return word(requestLine, 1); }

std::string RecordedRequest::header(const std::string& name) const {
    std::string wanted = lower(name) + ":";
    for (const std::string& line : headers) {
        if (lower(line.substr(0, wanted.size())) != wanted) continue;
        size_t value = line.find_first_not_of(' ', wanted.size());
        return value == std::string::npos ? "" : line.substr(value);
    }
    return "";
}

const std::string LocalHttpServer::defaultResponse =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string LocalHttpServer::response(int status, const std::string& reason, const std::string& body,
                                      const std::string& extraHeaders) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

LocalHttpServer::LocalHttpServer() : LocalHttpServer(Options{}) {}

LocalHttpServer::LocalHttpServer(Options opts) : options(std::move(opts)), mode(options.mode) {
    ignoreBrokenPipes();
    if (options.tls) setUpTls();
    listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listenFd < 0) throw std::runtime_error("LocalHttpServer: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd, 64) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listenFd);
        SSL_CTX_free(ctx);
        throw std::runtime_error("LocalHttpServer: cannot listen on loopback");
    }
    listenPort = ntohs(address.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

LocalHttpServer::~LocalHttpServer() {
    stopping = true;
    acceptor.join();
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
        running.swap(workers);
    }
    changed.notify_all();
    for (std::thread& worker : running) worker.join();
    ::close(listenFd);
    SSL_CTX_free(ctx);
}

void LocalHttpServer::setUpTls() {
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, options.certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("LocalHttpServer: cannot load the server certificate or key");
    }
    if (options.maxProtocolVersion != 0) SSL_CTX_set_max_proto_version(ctx, options.maxProtocolVersion);
    if (options.clientCaFile.empty()) return;
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.clientCaFile.c_str());
    if (names == nullptr || SSL_CTX_load_verify_locations(ctx, options.clientCaFile.c_str(), nullptr) != 1) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        SSL_CTX_free(ctx);
        throw std::runtime_error("LocalHttpServer: cannot load the client authority");
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

void LocalHttpServer::setMode(Mode newMode) { mode = newMode; }

void LocalHttpServer::setHandler(Handler newHandler) {
    std::lock_guard<std::mutex> lock(mutex);
    handler = std::move(newHandler);
}

void LocalHttpServer::queueResponse(std::string rawResponse) {
    std::lock_guard<std::mutex> lock(mutex);
    queued.push_back(std::move(rawResponse));
}

std::vector<RecordedRequest> LocalHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

size_t LocalHttpServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded.size();
}

bool LocalHttpServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return recorded.size() >= count; });
}

size_t LocalHttpServer::connectionCount() const { return accepted; }
size_t LocalHttpServer::handshakeFailures() const { return failedHandshakes; }

void LocalHttpServer::acceptLoop() {
    while (!stopping) {
        pollfd ready{listenFd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        ++accepted;
        std::lock_guard<std::mutex> lock(mutex);
        openFds.insert(fd);
        workers.emplace_back([this, fd] { serve(fd); });
    }
}

void LocalHttpServer::serve(int fd) {
    // Bounds a TLS handshake with a silent client; the destructor cuts it sooner.
    timeval limit{static_cast<time_t>(options.ioLimit.count() / 1000),
                  static_cast<suseconds_t>(options.ioLimit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    if (mode == Mode::stall) {
        waitForStop();
    } else if (ctx == nullptr) {
        serveConnection(fd, nullptr);
    } else {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            serveConnection(fd, ssl);
            SSL_shutdown(ssl);
        } else {
            ++failedHandshakes;
        }
        SSL_free(ssl);
        ERR_clear_error();
    }

    std::lock_guard<std::mutex> lock(mutex);
    openFds.erase(fd);
    ::close(fd);
}

void LocalHttpServer::serveConnection(int fd, SSL* ssl) {
    RecordedRequest request;
    bool complete = readRequest(fd, ssl, request);
    if (!request.raw.empty()) record(request);
    if (!complete || mode == Mode::closeWithoutAnswer) return;
    if (mode == Mode::stallAfterRequest) {
        waitForStop();
        return;
    }
    writeAll(fd, ssl, nextResponse(request));
    // Let the client read everything before the socket goes, so that no reset discards the answer.
    if (ssl != nullptr) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    for (int i = 0; i < 64 && readSome(fd, ssl, rest); ++i) {
    }
}

bool LocalHttpServer::readRequest(int fd, SSL* ssl, RecordedRequest& request) {
    size_t headEnd = std::string::npos;
    while ((headEnd = request.raw.find("\r\n\r\n")) == std::string::npos) {
        if (!readSome(fd, ssl, request.raw)) {
            parseHead(request.raw, request);
            return false;
        }
    }
    parseHead(request.raw.substr(0, headEnd), request);
    size_t bodyStart = headEnd + 4;
    size_t wanted = contentLength(request);
    while (request.raw.size() - bodyStart < wanted) {
        if (!readSome(fd, ssl, request.raw)) break;
    }
    request.body = request.raw.substr(bodyStart, wanted);
    return request.body.size() == wanted;
}

// Appends what the client sends next; false on end of stream, error, time limit or stop.
bool LocalHttpServer::readSome(int fd, SSL* ssl, std::string& into) {
    auto deadline = std::chrono::steady_clock::now() + options.ioLimit;
    while (ssl == nullptr || SSL_pending(ssl) == 0) {
        if (stopping || std::chrono::steady_clock::now() >= deadline) return false;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) break;
    }
    char buffer[4096];
    int n =
        ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer) : static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

void LocalHttpServer::writeAll(int fd, SSL* ssl, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int n = ssl != nullptr ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                               : static_cast<int>(::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string LocalHttpServer::nextResponse(const RecordedRequest& request) {
    Handler current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!queued.empty()) {
            std::string next = std::move(queued.front());
            queued.pop_front();
            return next;
        }
        current = handler;
    }
    return current ? current(request) : defaultResponse;
}

void LocalHttpServer::record(const RecordedRequest& request) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(request);
    }
    changed.notify_all();
}

void LocalHttpServer::waitForStop() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return stopping.load(); });
}

LocalHttpServer::Options tlsOptions(const std::string& certificate, const std::string& key) {
    LocalHttpServer::Options options;
    options.tls = true;
    options.certificateFile = certificate;
    options.keyFile = key;
    return options;
}

} // namespace telvina::test
