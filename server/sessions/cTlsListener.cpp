#include "cTlsListener.h"

#include "cOpensslServer.h"
#include "cTlsChannel.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

constexpr int retryAfterFailureMs = 100; // a failing accept (no descriptors left) is not retried in a spin

std::string fileText(const std::string& path) {
    if (path.empty()) return std::string();
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool fail(std::string& error, const std::string& what) {
    const std::string reason = queuedTlsErrors();
    error = "TLS port not set up: " + what + " (" + (reason.empty() ? "unknown reason" : reason) + ").";
    return false;
}

bool loadIdentity(SSL_CTX* context, const st_TlsSettings& settings, std::string& error) {
    if (settings.certificateFile.empty() || settings.keyFile.empty()) {
        error = "TLS port not set up: serverTlsCertificateFile and serverTlsKeyFile must both be set.";
        return false;
    }
    if (SSL_CTX_use_certificate_chain_file(context, settings.certificateFile.c_str()) != 1)
        return fail(error, "cannot read the certificate file " + settings.certificateFile);
    if (SSL_CTX_use_PrivateKey_file(context, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
            return fail(error, "the key in " + settings.keyFile + " does not belong to the certificate");
        return fail(error, "cannot read the key file " + settings.keyFile);
    }
    if (SSL_CTX_check_private_key(context) != 1)
        return fail(error, "the key in " + settings.keyFile + " does not belong to the certificate");
    return true;
}

bool requireClientCertificates(SSL_CTX* context, const std::string& caFile, std::string& error) {
    if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1)
        return fail(error, "cannot read the client CA file " + caFile);
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str());
    if (names == nullptr) return fail(error, "no CA certificate in " + caFile);
    SSL_CTX_set_client_CA_list(context, names);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return true;
}

std::optional<uint16_t> portNumber(const std::string& text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

int listenOn(uint16_t port, std::string& error) {
    // Non-blocking: a connection that is gone again between poll and accept must not stall the thread.
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        error = std::string("TLS port not set up: no socket (") + std::strerror(errno) + ").";
        return -1;
    }
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, cOpensslServer::listenBacklog()) != 0) {
        error =
            "TLS port not set up: cannot listen on port " + std::to_string(port) + " (" + std::strerror(errno) + ").";
        ::close(socket);
        return -1;
    }
    return socket;
}

} // namespace

st_TlsSettings tlsSettingsOf(const Config& config) {
    st_TlsSettings settings{config.serverTlsPort, config.serverTlsCertificateFile, config.serverTlsKeyFile,
                            config.serverTlsClientCAFile, std::string()};
    if (settings.enabled())
        settings.fileContents = fileText(settings.certificateFile) + '\0' + fileText(settings.keyFile) + '\0' +
                                fileText(settings.clientCAFile);
    return settings;
}

SSL_CTX* makeServerTlsContext(const st_TlsSettings& settings, std::string& error) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        fail(error, "no TLS context");
        return nullptr;
    }
    bool ready = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 ? true : fail(error, "no TLS 1.2");
    ready = ready && loadIdentity(context, settings, error);
    ready =
        ready && (settings.clientCAFile.empty() || requireClientCertificates(context, settings.clientCAFile, error));
    if (ready) return context;
    SSL_CTX_free(context);
    return nullptr;
}

std::unique_ptr<cTlsListener> cTlsListener::open(cOpensslServer& listener, const st_TlsSettings& settings,
                                                 std::string& error) {
    std::optional<uint16_t> port = portNumber(settings.port);
    if (!port) {
        error = "TLS port not set up: serverTlsPort \"" + settings.port + "\" is not a port number.";
        return nullptr;
    }
    SSL_CTX* context = makeServerTlsContext(settings, error);
    if (context == nullptr) return nullptr;
    int listening = listenOn(*port, error);
    int stop[2] = {-1, -1};
    if (listening >= 0 && ::pipe2(stop, O_CLOEXEC) != 0) {
        error = std::string("TLS port not set up: no pipe (") + std::strerror(errno) + ").";
        ::close(listening);
        listening = -1;
    }
    if (listening < 0) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return std::unique_ptr<cTlsListener>(new cTlsListener(listener, context, listening, stop[0], stop[1]));
}

cTlsListener::cTlsListener(cOpensslServer& server, SSL_CTX* tlsContext, int listening, int stopIn, int stopOut)
    : listener(server),
      context(tlsContext),
      listenSocket(listening),
      stopRead(stopIn),
      stopWrite(stopOut),
      worker(&cTlsListener::run, this) {}

cTlsListener::~cTlsListener() {
    const char stop = 1;
    while (::write(stopWrite, &stop, 1) < 0 && errno == EINTR) {
    }
    worker.join();
    ::close(listenSocket);
    ::close(stopRead);
    ::close(stopWrite);
    SSL_CTX_free(context);
}

bool cTlsListener::waitForConnection() {
    pollfd entries[2] = {{listenSocket, POLLIN, 0}, {stopRead, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && entries[1].revents == 0;
    }
}

void cTlsListener::run() {
    while (waitForConnection()) {
        int socket = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket >= 0) {
            listener.serveTlsConnection(socket, context);
            continue;
        }
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        pollfd stop{stopRead, POLLIN, 0};
        if (::poll(&stop, 1, retryAfterFailureMs) > 0) return;
    }
}
