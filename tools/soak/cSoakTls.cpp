/*
 * Builds a small certificate authority with the openssl command and opens TLS client connections
 * that present a certificate signed by it. makeSoakPki must have succeeded in the folder before a
 * cSoakTlsContext is made from it, because the constructor loads the files it writes. connect
 * takes a connected, blocking socket, does the handshake on it and leaves it non-blocking.
 */
#include "cSoakTls.h"

#include <openssl/x509v3.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/time.h>

namespace telvina {

namespace {

bool run(const std::string& folder, const std::string& command) {
    // The folder stands in single quotes, so its name must not contain one. The cd comes first, so
    // openssl.txt and the relative file names in command belong to that folder.
    const std::string line = "cd '" + folder + "' && " + command + " >>openssl.txt 2>&1";
    return std::system(line.c_str()) == 0;
}

// Written whole and closed before openssl reads it.
bool writeExtensions(const std::string& path, const std::string& extensions) {
    std::ofstream file(path);
    file << extensions << "\n";
    file.close();
    return !file.fail();
}

// A key and a certificate signed by the soak CA.
bool issue(const std::string& folder, const std::string& name, const std::string& subject,
           const std::string& extensions) {
    // Makes the key and the request, then the extension file, then the signed certificate; the
    // first failure ends the chain. The extensions are passed at signing because openssl does not
    // copy them from a request by default.
    return run(folder, "openssl req -new -newkey rsa:2048 -nodes -keyout " + name + ".key -subj '" + subject +
                           "' -out " + name + ".csr") &&
           writeExtensions(folder + name + ".ext", extensions) &&
           run(folder, "openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
                           name + ".pem -extfile " + name + ".ext");
}

void setTimeouts(int fd, long seconds) {
    const timeval wait{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

} // namespace

bool makeSoakPki(const std::string& folder) {
    return run(folder,
               "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Soak CA'") &&
           issue(folder, "server", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1") &&
           issue(folder, "client", "/CN=soak client", "extendedKeyUsage=clientAuth");
}

cSoakTlsContext::cSoakTlsContext(const std::string& folder) {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) return;
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(made, (folder + "ca.pem").c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(made, (folder + "client.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(made, (folder + "client.key").c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(made);
        return;
    }
    // Kept only once the CA, the certificate chain and the key have all loaded.
    context = made;
}

cSoakTlsContext::~cSoakTlsContext() { SSL_CTX_free(context); }

SSL* cSoakTlsContext::connect(int fd) const {
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) return nullptr;
    // Ties the check to the server's address; without it any certificate from the soak CA would
    // pass. It matches the subjectAltName that makeSoakPki gives the server.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    // Limits each blocking read and write of the handshake to ten seconds, so that a silent server
    // cannot hold the thread.
    setTimeouts(fd, 10);
    if (SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
        // SSL_set_fd does not pass ownership, so fd stays open here and the caller still has to
        // close it.
        SSL_free(ssl);
        return nullptr;
    }
    // Zero removes the timeouts again.
    setTimeouts(fd, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return ssl;
}

} // namespace telvina
