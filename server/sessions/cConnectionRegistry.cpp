/*
 * Keeps the accepted sockets and their peers' addresses, so that connections can be ended from
 * outside their sessions. admitAccepted enters a socket once its address is admitted, and
 * removeSocket takes it out and gives back its place in the address's count. Disconnecting only
 * shuts a socket down: its entry in peers stays until removeSocket, which has to run before the
 * descriptor is closed, because the system may give a closed number to the next connection.
 */
#include "cConnectionRegistry.h"

#include "Metrics.h"
#include "SocketAddress.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace telvina {

cConnectionRegistry::cConnectionRegistry(std::shared_ptr<LogWriter> writer, cPhoneRegistry* phones)
    : log(std::move(writer)), admission(phones) {}

// Takes fd over when it refuses: after nullopt the descriptor is closed and the caller must not
// use it. A socket is entered only after admission, so each entry in peers stands for one counted
// connection.
std::optional<std::string> cConnectionRegistry::admitAccepted(int fd) {
    std::optional<std::string> clientAddress = connectedPeerAddress(fd, *log);
    if (!clientAddress) {
        ::close(fd);
        return std::nullopt;
    }
    std::optional<st_Address> peer = admitPeer(*clientAddress);
    if (!peer) {
        ::close(fd); // before anything is read
        return std::nullopt;
    }
    std::lock_guard<cBriefMutex> guard(mutex);
    sockets.insert(fd);
    peers[fd] = st_Peer{*peer, false};
    return clientAddress;
}

void cConnectionRegistry::setUpFailed(int fd, const std::string& clientAddress) {
    metrics().countRefused(eRefusedReason::setupFailed);
    log->write("[ERROR] Couldn't set up the accepted connection.", clientAddress);
    removeSocket(fd);
    ::close(fd);
}

void cConnectionRegistry::removeSocket(int socket) {
    std::lock_guard<cBriefMutex> guard(mutex);
    sockets.erase(socket);
    auto peer = peers.find(socket);
    // A second call for the same socket stops here, so its place is given back only once.
    if (peer == peers.end()) return;
    // This takes the admission's lock while mutex is held; code that needs both must keep that
    // order.
    admission.release(peer->second.address);
    peers.erase(peer);
}

void cConnectionRegistry::disconnectClients() {
    std::lock_guard<cBriefMutex> guard(mutex);
    for (int socket : sockets) {
        if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    }
    // peers is left as it is, so that removeSocket still finds the address to release.
    sockets.clear();
}

std::optional<st_Address> cConnectionRegistry::admitPeer(const std::string& clientAddress) {
    std::optional<st_Address> peer = parseAddress(clientAddress);
    // An address that cannot be parsed is refused as not allowed, without asking admission.
    cClientAdmission::Verdict verdict = peer ? admission.admit(*peer) : cClientAdmission::Verdict::notAllowed;
    if (verdict == cClientAdmission::Verdict::admitted) return peer;
    metrics().countRefused(verdict == cClientAdmission::Verdict::notAllowed ? eRefusedReason::notAllowed
                                                                            : eRefusedReason::tooManyFromAddress);
    // A peer without a readable address shares one rate limit.
    if (admission.shouldLogRefusal(peer.value_or(st_Address{}), cClientAdmission::Clock::now()))
        log->write(admission.refusalMessage(verdict, clientAddress), clientAddress);
    return std::nullopt;
}

// Stricter than the check at the accept, which also lets a configured phone's address in. Each
// refusal is counted, but its log line shares the peer's once-a-minute limit with refused
// connections.
bool cConnectionRegistry::admitsClientRequests(const st_Address& peer, const std::string& clientAddress) {
    if (admission.onAllowList(peer)) return true;
    metrics().countRefused(eRefusedReason::notAllowed);
    if (admission.shouldLogRefusal(peer, cClientAdmission::Clock::now()))
        log->write("[WARNING] STLI or /metrics from " + clientAddress +
                       " refused: not in serverAllowedClients; a phone's address may only send notifications.",
                   clientAddress);
    return false;
}

void cConnectionRegistry::configureAccess(const Config& config) {
    admission.configure(readAccessSettings(config));
    const bool plainStliOn = readPlainStli(config);
    // Only a change from on to off ends plain STLI sessions; off to off gives false. The new
    // access settings are already in force, so the open connections are judged by them.
    disconnectRefused(plainStli.exchange(plainStliOn) && !plainStliOn);
}

void cConnectionRegistry::disconnectRefused(bool plainStliEnded) {
    std::vector<std::pair<int, st_Peer>> open;
    {
        std::lock_guard<cBriefMutex> guard(mutex);
        // Works on a copy, so that mutex is free while admission and the phone registry are asked
        // about each peer.
        open.assign(peers.begin(), peers.end());
    }
    for (const auto& [socket, peer] : open) {
        std::optional<std::string> reason = disconnectReason(peer, plainStliEnded);
        if (!reason) continue;
        std::lock_guard<cBriefMutex> guard(mutex);
        auto still = peers.find(socket); // the session may have ended, and its number been reused
        if (still == peers.end() || !(still->second.address == peer.address)) continue;
        ::shutdown(socket, SHUT_RDWR);
        sockets.erase(socket);
        log->write("[WARNING] Client disconnected: " + *reason, addressText(peer.address));
    }
}

// Goes from the widest reason to the narrowest. A phone's address that is off the allow-list
// passes the first test and loses its connection only if noteStli marked it.
std::optional<std::string> cConnectionRegistry::disconnectReason(const st_Peer& peer, bool plainStliEnded) const {
    if (!admission.isAllowed(peer.address)) return std::string("no longer in serverAllowedClients.");
    if (peer.stli && !admission.onAllowList(peer.address))
        return std::string("no longer in serverAllowedClients; a phone's address may only send notifications.");
    if (plainStliEnded && peer.plainStli) return std::string("serverPlainStli is off.");
    return std::nullopt;
}

// Until this is called, a connection counts as one that only sends notifications, and
// disconnectReason spares it when plain STLI is turned off.
void cConnectionRegistry::noteStli(int socket, bool plainPort) {
    std::lock_guard<cBriefMutex> guard(mutex);
    auto found = peers.find(socket);
    if (found == peers.end()) return;
    found->second.stli = true;
    found->second.plainStli = plainPort;
}

} // namespace telvina
