#include "cHttpExchange.h"

#include "Log.h"
#include "TlsErrors.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace telvina {

namespace {

std::atomic<int> connectLimitSeconds{10};
std::atomic<int> ioLimitSeconds{30};

// entry without the "[time][process id]" that each connection-log entry starts with.
std::string_view withoutStamp(std::string_view entry) {
    const size_t stampEnd = entry.find("][");
    if (entry.empty() || entry[0] != '[' || stampEnd == std::string_view::npos) return entry;
    const size_t processEnd = entry.find(']', stampEnd + 2);
    if (processEnd == std::string_view::npos) return entry;
    const std::string_view process = entry.substr(stampEnd + 2, processEnd - stampEnd - 2);
    if (process.empty() || process.find_first_not_of("0123456789") != std::string_view::npos) return entry;
    return entry.substr(processEnd + 1);
}

bool isIpAddress(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The library's "host:port" form; without brackets an IPv6 address's colons make the target
// ambiguous and every connection to it fails.
std::string connectTarget(const std::string& host, const std::string& port) {
    return cHttpExchange::uriHost(host) + ":" + port;
}

// The reason of the library's first queued error (the system's, where it gave one), left queued
// for the connection log.
std::string firstQueuedReason() {
    const char* data = nullptr;
    int flags = 0;
    const unsigned long error = ERR_peek_error_data(&data, &flags);
    if (error == 0) return "";
    if (ERR_GET_LIB(error) == ERR_LIB_SYS) return std::strerror(ERR_GET_REASON(error));
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') return data;
    const char* reason = ERR_reason_error_string(error);
    return reason != nullptr ? reason : "";
}

void setIoLimit(int fd) {
    timeval limit{ioLimitSeconds.load(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

} // namespace

std::string cHttpExchange::uriHost(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    const std::string withoutZone = host.substr(0, host.find('%'));
    return inet_pton(AF_INET6, withoutZone.c_str(), address) == 1 ? "[" + host + "]" : host;
}

void cHttpExchange::setTimeouts(int connectSeconds, int ioSeconds) {
    connectLimitSeconds = connectSeconds;
    ioLimitSeconds = ioSeconds;
}

int cHttpExchange::ioLimit() { return ioLimitSeconds; }

cHttpExchange::cHttpExchange(std::string h, std::string p, st_TlsClientSettings settings)
    : host(std::move(h)), port(std::move(p)), tls(std::move(settings)) {
    if (tls.protocol != "HTTP" && initializeContext() != 1) updateLog("[ERROR] Context not set up.\n");
}

cHttpExchange::~cHttpExchange() {
    clear();
    if (!ended) SSL_CTX_free(ctx);
}

int cHttpExchange::initializeContext() {
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
        updateLog("[ERROR] Initialization of OpenSSL failed.\n");
        return -1;
    }
    updateLog("[INFO] Library initialized.\n");
    if (set_secure() == 1) return 1;
    // A half-configured context would connect without checking the peer; drop it so that
    // connect() fails instead.
    SSL_CTX_free(ctx);
    ctx = nullptr;
    updateLog("[ERROR] Couldn't set secure connection.\n");
    return -1;
}

int cHttpExchange::set_secure() {
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        updateLog("[ERROR] Couldn't create the TLS context.\n");
        return -1;
    }
    if (tls.protocol == "FMPlugin" && !setUpClientCertificate()) return 0;
    if (!tls.verificationFile.empty() || !tls.verificationPath.empty()) {
        const char* file = tls.verificationFile.empty() ? nullptr : tls.verificationFile.c_str();
        const char* path = tls.verificationPath.empty() ? nullptr : tls.verificationPath.c_str();
        if (SSL_CTX_load_verify_locations(ctx, file, path) != 1) {
            updateLog("[ERROR] Coudn't get certificate.\n");
            return -1;
        }
        updateLog("[INFO] Certificate loaded.\n");
    } else {
        SSL_CTX_set_default_verify_paths(ctx);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_verify_depth(ctx, tls.verifyDepth);
    if (!expectPeerName()) return -1;
    if (SSL_CTX_set_min_proto_version(ctx, tls.minProtocolVersion) != 1)
        updateLog("[WARNING] Couldn't set the minimum protocol version.\n");
    return 1;
}

bool cHttpExchange::expectPeerName() {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (isIpAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

bool cHttpExchange::setUpClientCertificate() {
    EVP_PKEY* key = nullptr;
    if (BIO* file = BIO_new_file(tls.clientKeyFile.c_str(), "r")) {
        key = PEM_read_bio_PrivateKey(file, nullptr, nullptr, nullptr);
        BIO_free(file);
    }
    if (key == nullptr) {
        updateLog("[ERROR] Couldn't load certificate into EVP_PKEY.");
        return false;
    }
    // The certificate goes in first so that the key is checked against it.
    SSL_CTX_use_certificate_chain_file(ctx, tls.clientCertificateFile.c_str());
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1) updateLog("[ERROR] Error setting up private key.");
    EVP_PKEY_free(key);
    if (SSL_CTX_check_private_key(ctx) != 1) {
        updateLog("[ERROR] Error setting up SSL_CTX");
        return false;
    }
    return true;
}

int cHttpExchange::secureConnect() {
    web = ctx != nullptr ? BIO_new_ssl_connect(ctx) : nullptr;
    if (web == nullptr) {
        updateLog("[ERROR] Couldn't create secure connection to server.\n");
        return -1;
    }
    BIO_set_conn_hostname(web, connectTarget(host, port).c_str());
    BIO_get_ssl(web, &ssl);
    if (ssl == nullptr) {
        updateLog("[ERROR] SSL not loaded.\n");
        return -1;
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) updateLog("[WARNING] Couldn't set external hostname.\n");
    return 1;
}

bool cHttpExchange::connect() {
    if (tls.protocol == "HTTP") {
        web = BIO_new_connect(connectTarget(host, port).c_str());
        if (web == nullptr) {
            updateLog("[ERROR] Couldn't connect (HTTP only).\n");
            return false;
        }
        updateLog("[INFO] Connect (HTTP only).\n");
    } else if (secureConnect() != 1) {
        updateLog("[ERROR] Couldn't establish secure connection.\n");
        return false;
    }
    if (!openTcp()) {
        updateLog("[ERROR] Couldn't connect to " + host + " on port " + port + "\n");
        return false;
    }
    updateLog("[INFO] Connection established.\n");
    if (tls.protocol != "HTTP") {
        if (BIO_do_handshake(web) <= 0) {
            updateLog("[ERROR] Handshake failed.\n");
            return false;
        }
        updateLog("[INFO] Handshake successful.\n");
    }
    if (tls.protocol == "HTTPS" && verify_connection() != 1) {
        updateLog("[ERROR] Certificate not present or couldn't be verified.\n");
        return false;
    }
    return true;
}

bool cHttpExchange::openTcp() {
    // The library takes an empty host for this machine, and a TLS peer there would pass without a
    // name check; a request with the login meant for a configured host must not go there.
    tcpFailure.clear();
    if (host.empty()) return false;
    BIO* connectBio = BIO_find_type(web, BIO_TYPE_CONNECT);
    if (connectBio == nullptr) return false;
    // Connect without blocking so that an address that never answers costs at most the limit.
    BIO_set_nbio(connectBio, 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(connectLimitSeconds.load());
    while (BIO_do_connect(connectBio) <= 0) {
        if (!BIO_should_retry(connectBio)) {
            tcpFailure = firstQueuedReason();
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pending{static_cast<int>(BIO_get_fd(connectBio, nullptr)), POLLOUT, 0};
        if (left.count() <= 0 || poll(&pending, 1, static_cast<int>(left.count())) <= 0) {
            tcpFailure = "no answer within " + std::to_string(connectLimitSeconds.load()) + " seconds";
            return false;
        }
    }
    int fd = BIO_get_fd(connectBio, nullptr);
    BIO_socket_nbio(fd, 0);
    setIoLimit(fd);
    return true;
}

int cHttpExchange::verify_connection() {
    X509* certificate = ssl != nullptr ? SSL_get1_peer_certificate(ssl) : nullptr;
    if (certificate == nullptr) {
        updateLog("[ERROR] No certificate present.\n");
        return -1;
    }
    X509_free(certificate);
    if (SSL_get_verify_result(ssl) != X509_V_OK) {
        updateLog("[ERROR] Certificate not verified succesfully.\n");
        return -1;
    }
    return 1;
}

int cHttpExchange::getSocket() const {
    BIO* connectBio = web != nullptr ? BIO_find_type(web, BIO_TYPE_CONNECT) : nullptr;
    return connectBio != nullptr ? BIO_get_fd(connectBio, nullptr) : -1;
}

bool cHttpExchange::writeAll(const std::string& bytes) {
    size_t done = 0;
    while (web != nullptr && done < bytes.size()) {
        errno = 0;
        int n = BIO_write(web, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (!BIO_should_retry(web) || errno != EINTR) {
            break; // closed, failed, or the write time limit passed
        }
    }
    if (web != nullptr && done == bytes.size()) return true;
    updateLog("[ERROR] Couldn't send to " + host + " on port " + port + "\n");
    return false;
}

void cHttpExchange::clear() {
    BIO_free_all(web);
    web = nullptr;
    ssl = nullptr;
}

void cHttpExchange::safe_end() {
    if (ended) return;
    updateLog("[INFO] Clearing data and ending.\n");
    if (tls.protocol != "HTTP") SSL_CTX_free(ctx);
    ctx = nullptr;
    ended = true;
}

std::string cHttpExchange::getLog() const { return log; }

std::string cHttpExchange::trimmedLog(const std::string& log) {
    std::string line;
    for (size_t start = 0; start < log.size();) {
        const size_t end = std::min(log.find('\n', start), log.size());
        std::string_view entry(log.data() + start, end - start);
        start = end + 1;
        if (!entry.empty() && entry.back() == '\r') entry.remove_suffix(1);
        entry = withoutStamp(entry);
        if (entry.empty()) continue;
        if (!line.empty()) line += " | ";
        line += entry;
    }
    if (!line.empty() && line.back() == '.') line.pop_back();
    return line;
}

void cHttpExchange::updateLog(const std::string& message) {
    std::string entry = message;
    while (!entry.empty() && entry.back() == '\n') entry.pop_back();
    // The library's reasons belong to the event that they explain, on its own line.
    if (const std::string reasons = queuedTlsErrors(); !reasons.empty()) {
        if (!entry.empty() && entry.back() == '.') entry.pop_back();
        entry += ": " + reasons;
    }
    entry += '\n';
    log += formatConnectionLogEntry(entry, std::chrono::system_clock::now());
}

} // namespace telvina
