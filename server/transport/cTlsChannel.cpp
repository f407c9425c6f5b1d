#include "cTlsChannel.h"

#include "LogText.h"
#include "OsSockets.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace telvina {

namespace {

// What a call that could not go on needs first.
cTlsChannel::Outcome wanted(int sslError) {
    return sslError == SSL_ERROR_WANT_WRITE ? cTlsChannel::Outcome::wantWrite : cTlsChannel::Outcome::wantRead;
}

bool mustWait(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

} // namespace

cTlsChannel::cTlsChannel(int socket, SSL* session) : fd(socket), ssl(session) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    // A write that the socket took only partly is retried with the rest, from another buffer.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // An idle client's session holds no buffers: tens of kilobytes each, for thousands of clients.
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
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
    if (mustWait(call.error)) return call;
    call.reason = queuedTlsErrors();
    if (call.reason.empty() && call.error == SSL_ERROR_SYSCALL)
        call.reason = errno != 0 ? std::strerror(errno) : "the connection ended";
    if (call.reason.empty() && call.error == SSL_ERROR_ZERO_RETURN) call.reason = "the peer closed the TLS session";
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK)
        call.reason += std::string(" (certificate: ") + X509_verify_cert_error_string(verified) + ")";
    return call;
}

cTlsChannel::Outcome cTlsChannel::peekPlainText() {
    char first[8];
    ssize_t got;
    while ((got = ::recv(fd, first, sizeof first, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::wantRead;
    peeked = true;
    if (got > 0 && first[0] >= 0x20 && first[0] < 0x7f) {
        plainText.assign(first, static_cast<std::size_t>(got));
        return Outcome::failed;
    }
    return Outcome::done; // a TLS record, or nothing to see: the handshake tells
}

void cTlsChannel::sendPlainText(const std::string& text) {
    // What the client has sent goes first: a socket closed with unread bytes resets the
    // connection, and the client could lose the answer with it.
    char discarded[4096];
    for (int i = 0; i < 16; ++i)
        if (::recv(fd, discarded, sizeof discarded, MSG_DONTWAIT) <= 0 && errno != EINTR) break;
    while (::send(fd, text.data(), text.size(), MSG_DONTWAIT | os::noSignal) < 0 && errno == EINTR) {
    }
}

cTlsChannel::Outcome cTlsChannel::handshakeStep(std::string& reason) {
    if (!failure.empty()) return failed(failure, reason);
    if (!peeked) {
        const Outcome first = peekPlainText();
        if (first == Outcome::wantRead) return first;
        if (first == Outcome::failed) return failed("the client spoke plain text, not TLS", reason);
    }
    st_Call call = locked([](SSL* s) { return SSL_accept(s); });
    if (call.result == 1) return Outcome::done;
    if (mustWait(call.error)) return wanted(call.error);
    return failed(call.reason.empty() ? "handshake failed" : call.reason, reason);
}

cTlsChannel::Outcome cTlsChannel::failed(std::string why, std::string& reason) {
    failure = std::move(why);
    reason = failure;
    return Outcome::failed;
}

cTlsChannel::Outcome cTlsChannel::read(char* buffer, int length, int& got) {
    got = 0;
    st_Call call = locked([buffer, length](SSL* s) { return SSL_read(s, buffer, length); });
    if (call.result > 0) {
        got = call.result;
        return Outcome::done;
    }
    if (call.error == SSL_ERROR_ZERO_RETURN) return Outcome::closed;
    return mustWait(call.error) ? wanted(call.error) : Outcome::failed;
}

cTlsChannel::Outcome cTlsChannel::write(const char* bytes, int length, int& written) {
    written = 0;
    st_Call call = locked([bytes, length](SSL* s) { return SSL_write(s, bytes, length); });
    if (call.result > 0) {
        written = call.result;
        return Outcome::done;
    }
    if (mustWait(call.error)) return wanted(call.error);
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

} // namespace telvina
