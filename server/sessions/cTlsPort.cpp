#include "cTlsPort.h"

#include "Log.h"

#include <utility>

namespace telvina {

cTlsPort::cTlsPort(cServices& served) : services(served) {}

void cTlsPort::configureTls(const Config& config) {
    const st_TlsSettings wanted = tlsSettingsOf(config);
    tlsWatch = st_TlsWatch{wanted, std::string(), 0};
    {
        std::lock_guard<std::mutex> guard(tlsStateMutex);
        tlsPort = wanted.port;
    }
    // A port that could not be opened (its number taken, say) is tried again at every reload.
    if (tlsSettings && *tlsSettings == wanted && (tlsListener || !wanted.enabled())) return;
    if (std::optional<std::string> error = applyTls(wanted)) {
        reportTlsFailure(*error);
        tlsWatch.failedContents = wanted.fileContents; // tried again when the files change
        return;
    }
    tlsSettings = wanted;
}

void cTlsPort::checkTlsFiles() {
    if (!tlsWatch.wanted || !tlsWatch.wanted->enabled()) return;
    const st_TlsSettings fresh = withFileContents(*tlsWatch.wanted);
    if ((tlsSettings && *tlsSettings == fresh) || fresh.fileContents == tlsWatch.failedContents) {
        tlsWatch.failedChecks = 0;
        return;
    }
    std::optional<std::string> error = applyTls(fresh);
    if (!error) {
        tlsSettings = fresh;
        tlsWatch.failedChecks = 0;
        return;
    }
    // A certificate and its key are written one after the other: the pair may not match yet.
    if (++tlsWatch.failedChecks < tlsFileChecks) return;
    reportTlsFailure(*error);
    tlsWatch.failedContents = fresh.fileContents;
    tlsWatch.failedChecks = 0;
}

std::optional<std::string> cTlsPort::applyTls(const st_TlsSettings& wanted) {
    if (!wanted.enabled()) {
        if (tlsListener) services.log->write("[INFO] TLS port closed.", services.logAddress);
        replaceTlsListener(nullptr);
        return std::nullopt;
    }
    std::string error;
    SSL_CTX* context = makeServerTlsContext(wanted, error);
    if (context == nullptr) return error;
    if (tlsListener && tlsListener->port() == wanted.port && tlsListener->addresses() == wanted.listenAddresses) {
        tlsListener->replaceContext(context);
        services.log->write("[INFO] TLS port " + wanted.port + " presents the certificate of " +
                                wanted.certificateFile + " to new connections.",
                            services.logAddress);
        return std::nullopt;
    }
    const bool running = tlsListener && tlsListener->isListening();
    if (running && holdsTargetsOf(*tlsListener, wanted)) return reopenTls(wanted, context);
    // Beside a running port the new one must listen at once, for the old one closes only then;
    // without one it is tried again until it listens.
    std::unique_ptr<cTlsListener> opened =
        cTlsListener::open(services, wanted.listenAddresses, wanted.port, context, !running, error);
    if (!opened) return error;
    if (tlsListener) services.log->write("[INFO] TLS port " + tlsListener->port() + " closed.", services.logAddress);
    replaceTlsListener(std::move(opened));
    return std::nullopt;
}

bool cTlsPort::holdsTargetsOf(const cTlsListener& running, const st_TlsSettings& wanted) {
    if (running.port() != wanted.port) return false;
    for (const st_ListenTarget& held : listenTargets(running.addresses()))
        for (const st_ListenTarget& target : listenTargets(wanted.listenAddresses))
            if (overlaps(held, target)) return true;
    return false;
}

// The running port's sockets hold what the new ones need, so they close first; when the new ones
// cannot listen, the running addresses open again with the running context.
std::optional<std::string> cTlsPort::reopenTls(const st_TlsSettings& wanted, SSL_CTX* context) {
    SSL_CTX* runningContext = tlsListener->contextReference();
    const std::vector<st_Address> runningAddresses = tlsListener->addresses();
    replaceTlsListener(nullptr);
    std::string error;
    std::unique_ptr<cTlsListener> opened =
        cTlsListener::open(services, wanted.listenAddresses, wanted.port, context, false, error);
    if (opened) {
        SSL_CTX_free(runningContext);
        replaceTlsListener(std::move(opened));
        return std::nullopt;
    }
    std::string ignored;
    replaceTlsListener(cTlsListener::open(services, runningAddresses, wanted.port, runningContext, true, ignored));
    return error;
}

void cTlsPort::replaceTlsListener(std::unique_ptr<cTlsListener> replacement) {
    {
        std::lock_guard<std::mutex> guard(tlsStateMutex);
        std::swap(tlsListener, replacement);
    }
    // The old port closes outside the lock: its accept thread is joined meanwhile.
}

std::vector<st_ListenerState> cTlsPort::states() const {
    std::vector<st_ListenerState> states;
    std::lock_guard<std::mutex> guard(tlsStateMutex);
    if (tlsListener)
        states.push_back({tlsListener->port(), "tls", tlsListener->isListening(), tlsListener->listenProblem(),
                          tlsListener->certificateExpiry()});
    // A port that could not be set up at all (files that do not load, a port that is taken while
    // another serves) has no listener of its own.
    if (tlsPort != "0" && (!tlsListener || tlsListener->port() != tlsPort))
        states.push_back({tlsPort, "tls", false, std::string(), std::nullopt});
    return states;
}

void cTlsPort::reportTlsFailure(const std::string& error) {
    const std::string message =
        tlsListener ? error + " TLS port " + tlsListener->port() + " goes on with the files it has." : error;
    printMessage(message + "\n");
    services.log->write("[ERROR] " + message, services.logAddress);
}

} // namespace telvina
