/*
 * Creates a short-lived server certificate and runs client TLS sessions with OpenSSL over sockets
 * that are already connected. A session starts with handshake(), then exchanges lines in blocking
 * mode; after stopBlocking() the caller switches to countNewLines(). Received text that is not yet
 * handed out waits in buffer, which both reading methods share.
 */
#include "BenchTls.h"

#include "BenchNet.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace telvina {

namespace bench {

namespace {

SSL_CTX* clientContext() {
    // One context serves all sessions; it is made on the first call and kept until the process
    // ends.
    static SSL_CTX* const context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return context;
}

bool writePem(const std::string& path, const std::function<int(FILE*)>& write) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    const bool written = write(file) == 1;
    // fclose() comes first so that the file is closed even after a failed write; it also flushes,
    // so its own failure means an incomplete file.
    return std::fclose(file) == 0 && written;
}

} // namespace

bool writeSelfSignedCertificate(const std::string& folder) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!key || !certificate) return false;
    // The field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from a minute ago, so it can be used at once, until 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same and the key signs itself. Signing comes last because the
    // signature covers the fields set before it.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return false;
    return writePem(folder + "server.pem", [&](FILE* f) { return PEM_write_X509(f, certificate.get()); }) &&
           writePem(folder + "server.key",
                    [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

cTlsClient::cTlsClient(int fd) : socket(fd), ssl(SSL_new(clientContext())) { SSL_set_fd(ssl, fd); }

cTlsClient::~cTlsClient() { SSL_free(ssl); }

bool cTlsClient::handshake() { return SSL_connect(ssl) == 1; }

bool cTlsClient::sendAll(const std::string& bytes) {
    // A blocking SSL_write() returns after writing everything unless partial writes are enabled,
    // so another count means failure.
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

std::string cTlsClient::readLine(int milliseconds) {
    char chunk[4096];
    for (;;) {
        if (auto line = takeLine(buffer)) return *line;
        pollfd entry{socket, POLLIN, 0};
        // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling
        // while some are pending could wait in vain. The time limit applies to each wait, not to
        // the whole line.
        if (SSL_pending(ssl) == 0 && ::poll(&entry, 1, milliseconds) <= 0) return "";
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got <= 0 && SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ) return "";
        if (got > 0) buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

void cTlsClient::stopBlocking() { fcntl(socket, F_SETFL, fcntl(socket, F_GETFL, 0) | O_NONBLOCK); }

int cTlsClient::countNewLines() {
    // Starts with what readLine() received but did not return, so those line feeds are counted
    // once and then dropped.
    int lines = static_cast<int>(std::count(buffer.begin(), buffer.end(), '\n'));
    buffer.clear();
    char chunk[4096];
    for (;;) {
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got > 0) {
            lines += static_cast<int>(std::count(chunk, chunk + got, '\n'));
            continue;
        }
        const int error = SSL_get_error(ssl, got);
        // SSL_get_error() also looks at the thread's error queue, so an entry left here could
        // spoil the result of another session.
        ERR_clear_error();
        // No more data for now gives the count, even 0. If the session ended after some lines,
        // they are returned first and a later call that finds none gives -1.
        return error == SSL_ERROR_WANT_READ ? lines : (lines > 0 ? lines : -1);
    }
}

} // namespace bench

} // namespace telvina
