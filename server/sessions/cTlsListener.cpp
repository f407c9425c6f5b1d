#include "cTlsListener.h"

#include "ListenRetry.h"
#include "Metrics.h"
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

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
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

// A listening socket on every IPv4 interface, or -1 with the system's reason.
int listenOn(uint16_t port, std::string& reason) {
    // Non-blocking: a connection that is gone again between poll and accept must not stall the thread.
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        reason = std::strerror(errno);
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
        reason = std::strerror(errno);
        ::close(socket);
        return -1;
    }
    return socket;
}

} // namespace

st_TlsSettings tlsSettingsOf(const Config& config) {
    return withFileContents(st_TlsSettings{config.serverTlsPort, config.serverTlsCertificateFile,
                                           config.serverTlsKeyFile, config.serverTlsClientCAFile, std::string()});
}

st_TlsSettings withFileContents(st_TlsSettings settings) {
    settings.fileContents = settings.enabled() ? fileText(settings.certificateFile) + '\0' +
                                                     fileText(settings.keyFile) + '\0' + fileText(settings.clientCAFile)
                                               : std::string();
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

std::unique_ptr<cTlsListener> cTlsListener::open(cOpensslServer& listener, const std::string& port, SSL_CTX* context,
                                                 bool retry, std::string& error) {
    std::optional<uint16_t> number = portNumber(port);
    std::string reason;
    int listening = number ? listenOn(*number, reason) : -1;
    int stop[2] = {-1, -1};
    if (!number) {
        error = "TLS port not set up: serverTlsPort \"" + port + "\" is not a port number.";
    } else if (listening < 0 && !retry) {
        error = "TLS port not set up: cannot listen on port " + port + " (" + reason + ").";
    } else if (::pipe2(stop, O_CLOEXEC) != 0) {
        error = std::string("TLS port not set up: no pipe (") + std::strerror(errno) + ").";
    } else {
        // The accept thread names the port that cannot listen yet, and tries it again.
        return std::unique_ptr<cTlsListener>(new cTlsListener(listener, port, context, listening, stop[0], stop[1]));
    }
    if (listening >= 0) ::close(listening);
    SSL_CTX_free(context);
    return nullptr;
}

cTlsListener::cTlsListener(cOpensslServer& server, const std::string& port, SSL_CTX* tlsContext, int listening,
                           int stopIn, int stopOut)
    : listener(server),
      portText(port),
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
    if (listenSocket >= 0) ::close(listenSocket);
    if (listening) metrics().tlsPortListening(false);
    ::close(stopRead);
    ::close(stopWrite);
    SSL_CTX_free(context);
}

void cTlsListener::replaceContext(SSL_CTX* newContext) {
    std::lock_guard<std::mutex> guard(contextMutex);
    std::swap(context, newContext);
    SSL_CTX_free(newContext);
}

std::string cTlsListener::listenProblem() const {
    std::lock_guard<std::mutex> guard(contextMutex);
    return problem;
}

void cTlsListener::setProblem(const std::string& reason) {
    std::lock_guard<std::mutex> guard(contextMutex);
    problem = reason;
}

std::optional<double> cTlsListener::certificateExpiry() const {
    std::lock_guard<std::mutex> guard(contextMutex);
    X509* certificate = SSL_CTX_get0_certificate(context);
    std::tm expiry{};
    if (certificate == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &expiry) != 1) return std::nullopt;
    return static_cast<double>(::timegm(&expiry));
}

SSL_CTX* cTlsListener::currentContext() {
    std::lock_guard<std::mutex> guard(contextMutex);
    SSL_CTX_up_ref(context);
    return context;
}

bool cTlsListener::stopAskedWithin(std::chrono::milliseconds wait) {
    pollfd stop{stopRead, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int ready = ::poll(&stop, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) return ready != 0;
    }
}

bool cTlsListener::listenUntilStopped() {
    const uint16_t number = *portNumber(portText);
    LogWriter& log = *listener.getLogWriter();
    std::string reason;
    while (listenSocket < 0 && (listenSocket = listenOn(number, reason)) < 0) {
        setProblem(reason);
        reportListenRetry(log, listener.getIpAddress(), "TLS port", portText, reason);
        if (stopAskedWithin(listenRetryDelay)) return false;
    }
    setProblem(std::string());
    log.write("TLS port " + portText + " is set up and waiting for connection", listener.getIpAddress());
    metrics().tlsPortListening(true);
    listening = true;
    return true;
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
    if (!listenUntilStopped()) return;
    while (waitForConnection()) {
        int socket = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket >= 0) {
            SSL_CTX* tls = currentContext();
            listener.serveTlsConnection(socket, tls);
            SSL_CTX_free(tls);
            continue;
        }
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        if (stopAskedWithin(std::chrono::milliseconds(retryAfterFailureMs))) return;
    }
}
