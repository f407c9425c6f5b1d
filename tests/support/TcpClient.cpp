#include "TcpClient.h"

#include <cstdlib>

#include "Waiting.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telvina::test {

TcpClient::~TcpClient() { close(); }

namespace {

std::string libraryErrors() {
    std::string text;
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += (text.empty() ? "" : "; ") + std::string(line);
    }
    return text;
}

bool isIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

bool bindSource(int fd, const std::string& sourceAddress) {
    if (sourceAddress.empty()) return true;
    sockaddr_storage source{};
    if (isIpv6(sourceAddress)) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&source);
        address->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, sourceAddress.c_str(), &address->sin6_addr) != 1) return false;
        return ::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) == 0;
    }
    auto* address = reinterpret_cast<sockaddr_in*>(&source);
    address->sin_family = AF_INET;
    if (inet_pton(AF_INET, sourceAddress.c_str(), &address->sin_addr) != 1) return false;
    return ::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) == 0;
}

// The loopback address of the family and port.
sockaddr_storage loopbackOf(bool ipv6, int port, socklen_t& length) {
    sockaddr_storage target{};
    if (ipv6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&target);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(static_cast<uint16_t>(port));
        address->sin6_addr = in6addr_loopback;
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&target);
        address->sin_family = AF_INET;
        address->sin_port = htons(static_cast<uint16_t>(port));
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    }
    return target;
}

} // namespace

bool TcpClient::connect(int port, const std::string& sourceAddress) {
    close();
    const bool ipv6 = isIpv6(sourceAddress);
    fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    if (!bindSource(fd, sourceAddress)) {
        close();
        return false;
    }
    socklen_t length = 0;
    const sockaddr_storage address = loopbackOf(ipv6, port, length);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        close();
        return false;
    }
    return true;
}

bool TcpClient::startTls(const TlsClientOptions& options, std::string* error) {
    auto failed = [&](const std::string& what) {
        if (error != nullptr) *error = what + ": " + libraryErrors();
        return false;
    };
    if (fd < 0) return failed("not connected");
    // TLS writes cannot pass MSG_NOSIGNAL: a server that has closed must fail the write, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    tlsContext = SSL_CTX_new(TLS_client_method());
    if (tlsContext == nullptr) return failed("no context");
    if (!options.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(tlsContext, options.caFile.c_str(), nullptr) != 1) return failed("CA file");
        SSL_CTX_set_verify(tlsContext, SSL_VERIFY_PEER, nullptr);
    }
    if (!options.certificateFile.empty() &&
        (SSL_CTX_use_certificate_chain_file(tlsContext, options.certificateFile.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(tlsContext, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1))
        return failed("client certificate");
    tls = SSL_new(tlsContext);
    if (tls == nullptr) return failed("no session");
    // A host that is no address is a name the certificate must carry.
    if (!options.caFile.empty() && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), options.host.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(SSL_get0_param(tls), options.host.c_str(), 0) != 1)
        return failed("host name");
    SSL_set_fd(tls, fd);
    timeval limit{10, 0}; // a server that never answers the handshake fails the test, not hangs it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (SSL_connect(tls) != 1) return failed("handshake");
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return true;
}

bool TcpClient::send(const std::string& bytes) {
    if (fd < 0) return false;
    if (tls != nullptr) return bytes.empty() || SSL_write(tls, bytes.data(), static_cast<int>(bytes.size())) > 0;
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool TcpClient::receiveSome(std::chrono::steady_clock::time_point deadline) {
    if (fd < 0 || peerClosed) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    char chunk[4096];
    if (tls == nullptr || SSL_pending(tls) == 0) {
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) return true;
        if (ready <= 0) return ready == 0 ? false : (peerClosed = true);
    }
    ssize_t n = tls != nullptr ? SSL_read(tls, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
    if (tls != nullptr && n <= 0 && SSL_get_error(tls, static_cast<int>(n)) == SSL_ERROR_WANT_READ) return true;
    ERR_clear_error();
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0)
        peerClosed = true; // orderly close or reset
    else
        buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> TcpClient::readLine(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer.substr(0, end + 1);
            buffer.erase(0, end + 1);
            return line;
        }
        if (fd < 0 || peerClosed || !receiveSome(deadline)) return std::nullopt;
    }
}

std::string TcpClient::readUntilClosed(std::chrono::milliseconds wait) {
    waitClosed(wait);
    std::string text;
    text.swap(buffer);
    return text;
}

bool TcpClient::waitClosed(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (fd >= 0 && !peerClosed)
        if (!receiveSome(deadline)) return false;
    return true;
}

bool TcpClient::shutdownSend() { return fd >= 0 && ::shutdown(fd, SHUT_WR) == 0; }

void TcpClient::close() {
    SSL_free(tls);
    tls = nullptr;
    SSL_CTX_free(tlsContext);
    tlsContext = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
    peerClosed = false;
    buffer.clear();
}

bool metricsPageShows(int port, const std::string& sample, std::chrono::milliseconds wait) {
    return eventually(
        [&] {
            TcpClient reader;
            return reader.connect(port, "127.0.0.1") && reader.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") &&
                   reader.readUntilClosed(wait).find(sample) != std::string::npos;
        },
        wait);
}

std::string httpBodyOf(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

double metricValueOn(const std::string& page, const std::string& series) {
    const std::string start = series + " ";
    for (std::size_t at = 0; (at = page.find(start, at)) != std::string::npos; at += start.size())
        if (at == 0 || page[at - 1] == '\n') return std::strtod(page.c_str() + at + start.size(), nullptr);
    return -1;
}

} // namespace telvina::test
