/*
 * Turns the TLS settings into a server context, opens the port's sockets and runs a thread that
 * serves the port until the listener is destroyed. makeServerTlsContext builds the context and
 * open takes it over; the thread retries until the port can listen, then passes the sockets to the
 * intake loops. These get the context through contextReference, so replaceContext can bring in a
 * new certificate without closing the port. contextMutex guards both the context and the text of
 * the last listening problem.
 */
#include "cTlsListener.h"

#include "ListenRetry.h"
#include "ListenShares.h"
#include "Metrics.h"
#include "cIntakeLoops.h"
#include "cListener.h"
#include "cTlsChannel.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

namespace telvina {

namespace {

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
        // The certificate is loaded before the key, so OpenSSL compares the two here and a
        // mismatch can be told from an unreadable file. The error is only peeked at, to leave it
        // queued for fail.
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
    // The locations above verify a client's chain; these names are sent in the handshake so that a
    // client can choose a certificate. The context takes ownership of names, so they are not freed
    // here.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str());
    if (names == nullptr) return fail(error, "no CA certificate in " + caFile);
    SSL_CTX_set_client_CA_list(context, names);
    // Without the second flag a client that sends no certificate would still complete the
    // handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return true;
}

} // namespace

st_TlsSettings tlsSettingsOf(const Config& config) {
    return withFileContents(st_TlsSettings{config.serverTlsPort, listenAddressesOf(config.serverListenAddress),
                                           config.serverTlsCertificateFile, config.serverTlsKeyFile,
                                           config.serverTlsClientCAFile, std::string()});
}

st_TlsSettings withFileContents(st_TlsSettings settings) {
    // The NUL between the files keeps their bounds: "ab" and "c" give another string than "a" and
    // "bc". When the port is off no file is read.
    settings.fileContents = settings.enabled() ? fileText(settings.certificateFile) + '\0' +
                                                     fileText(settings.keyFile) + '\0' + fileText(settings.clientCAFile)
                                               : std::string();
    return settings;
}

SSL_CTX* makeServerTlsContext(const st_TlsSettings& settings, std::string& error) {
    // Errors left on this thread's queue by earlier calls would otherwise appear as the reason of
    // a failure here.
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

// Takes ownership of context whatever the outcome: the listener gets it, or it is freed below,
// after any open sockets are closed. With retry, a port that cannot listen yet is no failure, but
// a bad port number still is.
std::unique_ptr<cTlsListener> cTlsListener::open(cServices& services, const std::vector<st_Address>& addresses,
                                                 const std::string& port, SSL_CTX* context, bool retry,
                                                 std::string& error) {
    std::optional<uint16_t> number = listenPortOf(port);
    std::string reason;
    std::vector<int> listening = number ? listenOnAddresses(addresses, *number, reason) : std::vector<int>();
    cWakeDescriptor stop;
    if (!number) {
        error = "TLS port not set up: serverTlsPort \"" + port + "\" is not a port number.";
    } else if (listening.empty() && !retry) {
        error = "TLS port not set up: cannot listen on port " + port + " (" + reason + ").";
    } else if (!stop.ready()) {
        error = std::string("TLS port not set up: no pipe (") + std::strerror(errno) + ").";
    } else {
        // The accept thread names the port that cannot listen yet, and tries it again.
        return std::unique_ptr<cTlsListener>(
            new cTlsListener(services, addresses, port, context, std::move(listening), std::move(stop)));
    }
    closeSockets(listening);
    SSL_CTX_free(context);
    return nullptr;
}

// The thread starts within the initialiser list and uses the other members at once, so worker must
// be declared after them in the class: declaration order, not this list, decides.
cTlsListener::cTlsListener(cServices& served, const std::vector<st_Address>& addresses, const std::string& port,
                           SSL_CTX* tlsContext, std::vector<int> listening, cWakeDescriptor stopWake)
    : services(served),
      listenAddresses(addresses),
      portText(port),
      context(tlsContext),
      listenSockets(std::move(listening)),
      stop(std::move(stopWake)),
      worker(&cTlsListener::run, this) {}

// The thread is joined before anything is released, because it uses the sockets and the context
// until it returns. Freeing the context drops only this reference, so holders of their own keep
// it.
cTlsListener::~cTlsListener() {
    stop.wake();
    worker.join();
    closeSockets(listenSockets);
    if (listening) metrics().tlsPortListening(false);
    SSL_CTX_free(context);
}

void cTlsListener::replaceContext(SSL_CTX* newContext) {
    std::lock_guard<std::mutex> guard(contextMutex);
    // After the swap newContext names the old context, which lives on until its last reference is
    // dropped.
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
    // The certificate is borrowed from the context, so the lock is held until its date is read;
    // replaceContext could free it otherwise.
    X509* certificate = SSL_CTX_get0_certificate(context);
    std::tm expiry{};
    if (certificate == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &expiry) != 1) return std::nullopt;
    // The fields are in UTC, where mktime would shift them by the local zone: 1 January 1970,
    // 01:00 gives 3600.
    return static_cast<double>(::timegm(&expiry));
}

// The count is raised under the lock, so the context cannot be freed between being read and being
// referenced. The caller owes one SSL_CTX_free.
SSL_CTX* cTlsListener::contextReference() {
    std::lock_guard<std::mutex> guard(contextMutex);
    SSL_CTX_up_ref(context);
    return context;
}

std::vector<int> cTlsListener::listenOnAddresses(const std::vector<st_Address>& addresses, uint16_t number,
                                                 std::string& reason) {
    std::vector<int> sockets = listenOnAll(listenTargets(addresses), number, cListener::listenBacklog(), reason);
    if (!sockets.empty()) shareAmongLoops(sockets, acceptLoopCount(), cListener::listenBacklog(), reason);
    return sockets;
}

// True when the stop was signalled, false when wait passed; without wait it blocks until the stop.
// A poll failure other than EINTR also counts as a stop, so a caller does not spin on it.
bool cTlsListener::stopAskedWithin(std::optional<std::chrono::milliseconds> wait) {
    pollfd stopped{stop.fd(), POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The end is fixed, so a signal 2 s into a 5 s wait leaves 3 s. Below 0 poll would wait
        // without limit, hence the floor.
        const int ready = ::poll(&stopped, 1, wait ? static_cast<int>(std::max<long long>(left.count(), 0)) : -1);
        if (ready >= 0 || errno != EINTR) return ready != 0;
    }
}

bool cTlsListener::listenUntilStopped() {
    const uint16_t number = *listenPortOf(portText);
    LogWriter& log = *services.log;
    std::string reason;
    // Sockets that open already made are kept: the second test, which tries to listen, runs only
    // while there are none.
    while (listenSockets.empty() && (listenSockets = listenOnAddresses(listenAddresses, number, reason)).empty()) {
        setProblem(reason);
        reportListenRetry(log, services.logAddress, "TLS port", portText, reason);
        if (stopAskedWithin(listenRetryDelay)) return false;
    }
    setProblem(std::string());
    log.write("TLS port " + portText + " is set up and waiting for connection", services.logAddress);
    metrics().tlsPortListening(true);
    listening = true;
    return true;
}

void cTlsListener::run() {
    if (!listenUntilStopped()) return;
    const cIntakeLoops loops(services,
                             st_IntakePort{listenSockets, acceptLoopCount(), [this] { return contextReference(); }},
                             std::chrono::milliseconds(0));
    // loops lives until the stop comes and is destroyed as run returns, before the destructor's
    // join lets the sockets be closed.
    stopAskedWithin(std::nullopt);
}

} // namespace telvina
