// Who may connect (allow-list, per-address cap, serverPlainStli) and the TLS port, applied at
// start-up and on every reload.
#include "cOpensslServer.h"

#include "Log.h"
#include "Metrics.h"
#include "cMemoryBudget.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace telvina {

std::optional<st_Address> cOpensslServer::admitPeer(const std::string& clientAddress) {
    std::optional<st_Address> peer = parseAddress(clientAddress);
    cClientAdmission::Verdict verdict = peer ? admission.admit(*peer) : cClientAdmission::Verdict::notAllowed;
    if (verdict == cClientAdmission::Verdict::admitted) return peer;
    metrics().countRefused(verdict == cClientAdmission::Verdict::notAllowed ? eRefusedReason::notAllowed
                                                                            : eRefusedReason::tooManyFromAddress);
    // A peer without a readable address shares one rate limit.
    if (admission.shouldLogRefusal(peer.value_or(st_Address{}), cClientAdmission::Clock::now()))
        log->write(admission.refusalMessage(verdict, clientAddress), clientAddress);
    return std::nullopt;
}

bool cOpensslServer::admitsClientRequests(const st_Address& peer, const std::string& clientAddress) {
    if (admission.onAllowList(peer)) return true;
    metrics().countRefused(eRefusedReason::notAllowed);
    if (admission.shouldLogRefusal(peer, cClientAdmission::Clock::now()))
        log->write("[WARNING] STLI or /metrics from " + clientAddress +
                       " refused: not in serverAllowedClients; a phone's address may only send notifications.",
                   clientAddress);
    return false;
}

void cOpensslServer::configureAccess(const Config& config) {
    admission.configure(readAccessSettings(config));
    st_SessionLimits sessionLimits = getSessionLimits();
    sessionLimits.clientIdleTime = readClientIdleTime(config);
    setSessionLimits(sessionLimits);
    cMemoryBudget::instance().configure(static_cast<std::size_t>(config.serverMemoryBudgetMB), log);
    const bool plainStliOn = readPlainStli(config);
    const bool plainStliEnded = plainStli.exchange(plainStliOn) && !plainStliOn;

    std::vector<std::pair<int, st_Peer>> open;
    {
        std::lock_guard<cBriefMutex> guard(socketsMutex);
        open.assign(peers.begin(), peers.end());
    }
    for (const auto& [socket, peer] : open) {
        std::optional<std::string> reason = disconnectReason(peer, plainStliEnded);
        if (!reason) continue;
        std::lock_guard<cBriefMutex> guard(socketsMutex);
        auto still = peers.find(socket); // the session may have ended, and its number been reused
        if (still == peers.end() || !(still->second.address == peer.address)) continue;
        ::shutdown(socket, SHUT_RDWR);
        sockets.erase(socket);
        log->write("[WARNING] Client disconnected: " + *reason, addressText(peer.address));
    }
}

std::optional<std::string> cOpensslServer::disconnectReason(const st_Peer& peer, bool plainStliEnded) const {
    if (!admission.isAllowed(peer.address)) return std::string("no longer in serverAllowedClients.");
    if (peer.stli && !admission.onAllowList(peer.address))
        return std::string("no longer in serverAllowedClients; a phone's address may only send notifications.");
    if (plainStliEnded && peer.plainStli) return std::string("serverPlainStli is off.");
    return std::nullopt;
}

void cOpensslServer::noteStli(int socket, bool plainPort) {
    std::lock_guard<cBriefMutex> guard(socketsMutex);
    auto found = peers.find(socket);
    if (found == peers.end()) return;
    found->second.stli = true;
    found->second.plainStli = plainPort;
}

void cOpensslServer::configureTls(const Config& config) {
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

void cOpensslServer::checkTlsFiles() {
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

std::optional<std::string> cOpensslServer::applyTls(const st_TlsSettings& wanted) {
    if (!wanted.enabled()) {
        if (tlsListener) log->write("[INFO] TLS port closed.", ipAddress);
        replaceTlsListener(nullptr);
        return std::nullopt;
    }
    std::string error;
    SSL_CTX* context = makeServerTlsContext(wanted, error);
    if (context == nullptr) return error;
    if (tlsListener && tlsListener->port() == wanted.port && tlsListener->addresses() == wanted.listenAddresses) {
        tlsListener->replaceContext(context);
        log->write("[INFO] TLS port " + wanted.port + " presents the certificate of " + wanted.certificateFile +
                       " to new connections.",
                   ipAddress);
        return std::nullopt;
    }
    const bool running = tlsListener && tlsListener->isListening();
    if (running && holdsTargetsOf(*tlsListener, wanted)) return reopenTls(wanted, context);
    // Beside a running port the new one must listen at once, for the old one closes only then;
    // without one it is tried again until it listens.
    std::unique_ptr<cTlsListener> opened =
        cTlsListener::open(*this, wanted.listenAddresses, wanted.port, context, !running, error);
    if (!opened) return error;
    if (tlsListener) log->write("[INFO] TLS port " + tlsListener->port() + " closed.", ipAddress);
    replaceTlsListener(std::move(opened));
    return std::nullopt;
}

bool cOpensslServer::holdsTargetsOf(const cTlsListener& running, const st_TlsSettings& wanted) {
    if (running.port() != wanted.port) return false;
    for (const st_ListenTarget& held : listenTargets(running.addresses()))
        for (const st_ListenTarget& target : listenTargets(wanted.listenAddresses))
            if (overlaps(held, target)) return true;
    return false;
}

// The running port's sockets hold what the new ones need, so they close first; when the new ones
// cannot listen, the running addresses open again with the running context.
std::optional<std::string> cOpensslServer::reopenTls(const st_TlsSettings& wanted, SSL_CTX* context) {
    SSL_CTX* runningContext = tlsListener->contextReference();
    const std::vector<st_Address> runningAddresses = tlsListener->addresses();
    replaceTlsListener(nullptr);
    std::string error;
    std::unique_ptr<cTlsListener> opened =
        cTlsListener::open(*this, wanted.listenAddresses, wanted.port, context, false, error);
    if (opened) {
        SSL_CTX_free(runningContext);
        replaceTlsListener(std::move(opened));
        return std::nullopt;
    }
    std::string ignored;
    replaceTlsListener(cTlsListener::open(*this, runningAddresses, wanted.port, runningContext, true, ignored));
    return error;
}

void cOpensslServer::replaceTlsListener(std::unique_ptr<cTlsListener> replacement) {
    {
        std::lock_guard<std::mutex> guard(tlsStateMutex);
        std::swap(tlsListener, replacement);
    }
    // The old port closes outside the lock: its accept thread is joined meanwhile.
}

std::vector<st_ListenerState> cOpensslServer::listenerStates() const {
    std::vector<st_ListenerState> states;
    {
        std::lock_guard<cBriefMutex> guard(fieldsMutex);
        const bool listening = bound.load();
        states.push_back({port, "plain", listening, listening ? std::string() : listenProblem, std::nullopt});
    }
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

void cOpensslServer::reportTlsFailure(const std::string& error) {
    const std::string message =
        tlsListener ? error + " TLS port " + tlsListener->port() + " goes on with the files it has." : error;
    printMessage(message + "\n");
    log->write("[ERROR] " + message, ipAddress);
}

} // namespace telvina
