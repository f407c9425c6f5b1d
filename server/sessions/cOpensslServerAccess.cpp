// Who may connect (allow-list, per-address cap, serverPlainStli) and the TLS port, applied at
// start-up and on every reload.
#include "cOpensslServer.h"

#include "Log.h"
#include "Metrics.h"
#include "cMemoryBudget.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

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

void cOpensslServer::configureAccess(const Config& config) {
    admission.configure(readAccessSettings(config));
    cMemoryBudget::instance().configure(static_cast<std::size_t>(config.serverMemoryBudgetMB), log);
    if (config.serverPlainStli != "on" && config.serverPlainStli != "off")
        printMessage("Option serverPlainStli is \"" + config.serverPlainStli + "\", neither on nor off; using on\n");
    const bool plainStliEnded = plainStli.exchange(config.serverPlainStli != "off") && config.serverPlainStli == "off";

    std::vector<std::pair<int, st_Peer>> open;
    {
        std::lock_guard<std::mutex> guard(socketsMutex);
        open.assign(peers.begin(), peers.end());
    }
    for (const auto& [socket, peer] : open) {
        std::optional<std::string> reason = disconnectReason(peer, plainStliEnded);
        if (!reason) continue;
        std::lock_guard<std::mutex> guard(socketsMutex);
        auto still = peers.find(socket); // the session may have ended, and its number been reused
        if (still == peers.end() || !(still->second.address == peer.address)) continue;
        ::shutdown(socket, SHUT_RDWR);
        std::erase(sockets, socket);
        log->write("[WARNING] Client disconnected: " + *reason, addressText(peer.address));
    }
}

std::optional<std::string> cOpensslServer::disconnectReason(const st_Peer& peer, bool plainStliEnded) const {
    if (!admission.isAllowed(peer.address)) return std::string("no longer in serverAllowedClients.");
    if (plainStliEnded && peer.plainStli) return std::string("serverPlainStli is off.");
    return std::nullopt;
}

void cOpensslServer::notePlainStli(int socket) {
    std::lock_guard<std::mutex> guard(socketsMutex);
    auto found = peers.find(socket);
    if (found != peers.end()) found->second.plainStli = true;
}

void cOpensslServer::configureTls(const Config& config) {
    st_TlsSettings wanted = tlsSettingsOf(config);
    // A port that could not be opened (its number taken, say) is tried again at every reload.
    if (tlsSettings && *tlsSettings == wanted && (tlsListener || !wanted.enabled())) return;
    const bool hadPort = tlsListener != nullptr;
    tlsSettings = wanted;
    tlsListener.reset(); // the old port closes first, so that the new one may take its number
    if (!wanted.enabled()) {
        if (hadPort) log->write("[INFO] TLS port closed.", ipAddress);
        return;
    }
    std::string error;
    tlsListener = cTlsListener::open(*this, wanted, error);
    if (!tlsListener) {
        printMessage(error + "\n");
        log->write("[ERROR] " + error, ipAddress);
        return;
    }
    log->write("TLS port " + wanted.port + " is set up and waiting for connection", ipAddress);
}

void cOpensslServer::serveTlsConnection(int socket, SSL_CTX* context) { startAdmittedSession(socket, context); }
