#include "STls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace telvina {

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

Clock::time_point deadlineAfter(float seconds) {
    double limited = seconds > 0 ? std::min(static_cast<double>(seconds), 1e9) : 0.0;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limited));
}

// True when the server's alert says that it did not accept our certificate (or the lack of one).
bool clientCertificateRefused(unsigned long error) {
    const int reason = ERR_GET_REASON(error);
    return reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED || reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE ||
           reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA || reason == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN ||
           reason == SSL_R_TLSV1_ALERT_ACCESS_DENIED;
}

// The reason of a failed handshake, for the database. A server that closes the connection before
// it has said anything has refused this client's address (its allow-list), not TLS; one that
// answers in plain text does not speak TLS on that port.
std::string handshakeFailure(long verified, int sslError, unsigned long error) {
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return "TLS: server certificate does not match the server's name or address";
    if (verified != X509_V_OK) return "TLS: server certificate not trusted";
    if (clientCertificateRefused(error)) return "TLS: client certificate refused by the server";
    if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN ||
        ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return "the server closed the connection before the TLS handshake (is this address allowed to connect?)";
    if (ERR_GET_REASON(error) == SSL_R_WRONG_VERSION_NUMBER) return "TLS: the server does not speak TLS on this port";
    return "TLS: handshake failed";
}

} // namespace

STls::~STls() {
    std::lock_guard<std::mutex> hold(sslLock);
    SSL_free(ssl);
    SSL_CTX_free(context);
}

int STls::fail(const std::string& reason, std::string& failure) {
    failure = reason;
    ERR_clear_error();
    return kTlsFailed;
}

bool STls::makeContext(const st_TlsOptions& options, std::string& failure) {
    context = SSL_CTX_new(TLS_client_method());
    if (!context) return fail("TLS: handshake failed", failure), false;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const bool trusted = options.caFile.empty()
                             ? SSL_CTX_set_default_verify_paths(context) == 1
                             : SSL_CTX_load_verify_locations(context, options.caFile.c_str(), nullptr) == 1;
    if (!trusted) return fail("TLS: CA file could not be read", failure), false;
    if (options.certificateFile.empty() && options.keyFile.empty()) return true;
    if (SSL_CTX_use_certificate_chain_file(context, options.certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1)
        return fail("TLS: client certificate or key could not be read", failure), false;
    return true;
}

// The certificate must name host: its address for an IP address, else the name (also sent as SNI).
bool STls::checkHostOnHandshake(const char* host) {
    if (platform::isAddressLiteral(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    return SSL_set1_host(ssl, host) == 1 && SSL_set_tlsext_host_name(ssl, host) == 1;
}

template <typename Operation>
int STls::locked(Operation operation, int& sslError) {
    std::lock_guard<std::mutex> hold(sslLock);
    // The host application must not die because the server has gone; a TLS write cannot pass
    // the no-signal flag itself.
    platform::SigpipeGuard noSigpipe;
    ERR_clear_error();
    int result = operation(ssl);
    sslError = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
    return result;
}

bool STls::waitFor(int sslError, int milliseconds) const {
    const platform::eDirection direction =
        sslError == SSL_ERROR_WANT_WRITE ? platform::eDirection::write : platform::eDirection::read;
    for (;;) {
        platform::OsError error;
        const platform::eWait outcome = platform::waitReady(fd, direction, milliseconds, error);
        if (outcome == platform::eWait::failed && error.interrupted()) continue;
        return outcome != platform::eWait::timedOut; // ready, shut down or failed: the next SSL call tells
    }
}

bool STls::available() { return true; }

int STls::handshake(platform::Socket socket, const char* host, const st_TlsOptions& options, float seconds,
                    std::string& failure) {
    fd = socket;
    const Clock::time_point deadline = deadlineAfter(seconds);
    if (!makeContext(options, failure)) return kTlsFailed;
    {
        std::lock_guard<std::mutex> hold(sslLock);
        ssl = SSL_new(context);
        if (!ssl || SSL_set_fd(ssl, fd) != 1 || !checkHostOnHandshake(host))
            return fail("TLS: handshake failed", failure);
        SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    for (;;) {
        int sslError = SSL_ERROR_NONE;
        if (locked([](SSL* s) { return SSL_connect(s); }, sslError) == 1) return 0;
        if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
            std::lock_guard<std::mutex> hold(sslLock);
            return fail(handshakeFailure(SSL_get_verify_result(ssl), sslError, ERR_peek_last_error()), failure);
        }
        if (!waitFor(sslError, millisecondsUntil(deadline))) return fail("TLS: handshake failed", failure);
    }
}

int STls::read(char* buffer, int length, std::string& failure) {
    for (;;) {
        int sslError = SSL_ERROR_NONE;
        int got = locked([buffer, length](SSL* s) { return SSL_read(s, buffer, length); }, sslError);
        if (got > 0) return got;
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            waitFor(sslError, -1);
            continue;
        }
        // With TLS 1.3 the server judges our certificate after our side of the handshake has
        // ended; its refusal arrives here, as the first thing read.
        if (sslError == SSL_ERROR_SSL && clientCertificateRefused(ERR_peek_last_error()))
            failure = "TLS: client certificate refused by the server";
        ERR_clear_error();
        return 0;
    }
}

int STls::write(const char* bytes, std::size_t length) {
    while (length > 0) {
        int sslError = SSL_ERROR_NONE;
        const int chunk = static_cast<int>(std::min<std::size_t>(length, 1 << 30));
        int written = locked([bytes, chunk](SSL* s) { return SSL_write(s, bytes, chunk); }, sslError);
        if (written > 0) {
            bytes += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            waitFor(sslError, -1);
            continue;
        }
        int error = sslError == SSL_ERROR_SYSCALL && errno != 0 ? errno : kTlsFailed;
        ERR_clear_error();
        return error;
    }
    return 0;
}

} // namespace telvina
