#include "cTlsChannel.h"

#include "LogText.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

int pollTimeout(std::optional<cTlsChannel::Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - cTlsChannel::Clock::now());
    if (left.count() <= 0) return 0;
    // poll rounds down; one more millisecond keeps it from returning just before the deadline.
    return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

} // namespace

cTlsChannel::cTlsChannel(int socket, SSL* session) : fd(socket), ssl(session) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    // A write that the socket took only partly is retried with the rest, from another buffer.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

cTlsChannel::~cTlsChannel() {
    std::lock_guard<std::mutex> guard(sslMutex);
    SSL_free(ssl);
}

template <typename Operation>
cTlsChannel::st_Call cTlsChannel::locked(Operation operation) {
    st_Call call;
    std::lock_guard<std::mutex> guard(sslMutex);
    ERR_clear_error();
    errno = 0;
    call.result = operation(ssl);
    if (call.result > 0) return call;
    call.error = SSL_get_error(ssl, call.result);
    if (call.error == SSL_ERROR_WANT_READ || call.error == SSL_ERROR_WANT_WRITE) return call;
    call.reason = queuedTlsErrors();
    if (call.reason.empty() && call.error == SSL_ERROR_SYSCALL)
        call.reason = errno != 0 ? std::strerror(errno) : "the connection ended";
    if (call.reason.empty() && call.error == SSL_ERROR_ZERO_RETURN) call.reason = "the peer closed the TLS session";
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK)
        call.reason += std::string(" (certificate: ") + X509_verify_cert_error_string(verified) + ")";
    return call;
}

bool cTlsChannel::waitFor(int sslError, std::optional<Clock::time_point> deadline) const {
    pollfd entry{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    for (;;) {
        int ready = ::poll(&entry, 1, pollTimeout(deadline));
        if (ready > 0) return true; // readable, writable, or shut down: the next call tells
        if (ready == 0) {
            if (deadline && Clock::now() >= *deadline) return false;
            continue;
        }
        if (errno != EINTR) return true; // the next call reports the failure
    }
}

cTlsChannel::Outcome cTlsChannel::checkPlainText() {
    char first[8];
    ssize_t got;
    while ((got = ::recv(fd, first, sizeof first, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::wouldBlock;
    plainTextChecked = true;
    if (got > 0 && first[0] >= 0x20 && first[0] < 0x7f) {
        plainText.assign(first, static_cast<std::size_t>(got));
        return handshakeFailed("the client spoke plain text, not TLS");
    }
    return Outcome::done; // a TLS record, or an end: the handshake tells
}

cTlsChannel::Outcome cTlsChannel::handshakeFailed(std::string reason) {
    state = eHandshake::failed;
    failure = std::move(reason);
    return Outcome::failed;
}

void cTlsChannel::sendPlainText(const std::string& text) {
    // What the client has sent goes first: a socket closed with unread bytes resets the
    // connection, and the client could lose the answer with it.
    char discarded[4096];
    for (int i = 0; i < 16; ++i)
        if (::recv(fd, discarded, sizeof discarded, MSG_DONTWAIT) <= 0 && errno != EINTR) break;
    while (::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

cTlsChannel::Outcome cTlsChannel::handshake(Clock::time_point deadline, std::string& reason) {
    for (;;) {
        bool wantWrite = false;
        const Outcome step = handshakeStep(wantWrite);
        if (step != Outcome::wouldBlock) {
            reason = failure;
            return step;
        }
        if (!waitFor(wantWrite ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ, deadline)) {
            reason = "handshake not complete within the time limit";
            return Outcome::timedOut;
        }
    }
}

cTlsChannel::Outcome cTlsChannel::handshakeStep(bool& wantWrite) {
    wantWrite = false;
    if (state == eHandshake::done) return Outcome::done;
    if (state == eHandshake::failed) return Outcome::failed;
    if (!plainTextChecked) {
        const Outcome start = checkPlainText();
        if (start != Outcome::done) return start;
    }
    const st_Call call = locked([](SSL* s) { return SSL_accept(s); });
    if (call.result == 1) {
        state = eHandshake::done;
        return Outcome::done;
    }
    if (call.error == SSL_ERROR_WANT_READ || call.error == SSL_ERROR_WANT_WRITE) {
        wantWrite = call.error == SSL_ERROR_WANT_WRITE;
        return Outcome::wouldBlock;
    }
    return handshakeFailed(call.reason.empty() ? "handshake failed" : call.reason);
}

cTlsChannel::Outcome cTlsChannel::peek(char* buffer, int length, int& got) {
    got = 0;
    const st_Call call = locked([buffer, length](SSL* s) { return SSL_peek(s, buffer, length); });
    if (call.result > 0) {
        got = call.result;
        return Outcome::done;
    }
    if (call.error == SSL_ERROR_ZERO_RETURN) return Outcome::closed;
    if (call.error == SSL_ERROR_WANT_READ || call.error == SSL_ERROR_WANT_WRITE) return Outcome::wouldBlock;
    return Outcome::failed;
}

cTlsChannel::Outcome cTlsChannel::read(char* buffer, int length, std::optional<Clock::time_point> deadline, int& got) {
    got = 0;
    for (;;) {
        st_Call call = locked([buffer, length](SSL* s) { return SSL_read(s, buffer, length); });
        if (call.result > 0) {
            got = call.result;
            return Outcome::done;
        }
        if (call.error == SSL_ERROR_ZERO_RETURN) return Outcome::closed;
        if (call.error != SSL_ERROR_WANT_READ && call.error != SSL_ERROR_WANT_WRITE) return Outcome::failed;
        if (!waitFor(call.error, deadline)) return Outcome::timedOut;
    }
}

cTlsChannel::Outcome cTlsChannel::write(const char* bytes, int length, int& written) {
    written = 0;
    st_Call call = locked([bytes, length](SSL* s) { return SSL_write(s, bytes, length); });
    if (call.result > 0) {
        written = call.result;
        return Outcome::done;
    }
    if (call.error == SSL_ERROR_WANT_WRITE || call.error == SSL_ERROR_WANT_READ) return Outcome::wouldBlock;
    return call.error == SSL_ERROR_ZERO_RETURN ? Outcome::closed : Outcome::failed;
}

void cTlsChannel::closeNotify() {
    locked([](SSL* s) { return SSL_is_init_finished(s) ? SSL_shutdown(s) : 1; });
}

std::string cTlsChannel::peerCommonName() const {
    std::lock_guard<std::mutex> guard(sslMutex);
    if (SSL_get_verify_result(ssl) != X509_V_OK) return std::string();
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) return std::string();
    std::string name;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    // A subject with two common names names nobody for certain.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0 && X509_NAME_get_index_by_NID(subject, NID_commonName, index) < 0) {
        unsigned char* text = nullptr;
        const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        if (length > 0) name.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
        OPENSSL_free(text);
    }
    X509_free(certificate);
    // A name with a NUL or control character could pass for another in a comparison or the log.
    if (holdsControlCharacter(name)) return std::string();
    return name;
}

std::string cTlsChannel::peerSubject() const {
    std::lock_guard<std::mutex> guard(sslMutex);
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) return std::string();
    char subject[512] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    X509_free(certificate);
    return subject;
}
