// The connected client sockets of both ports and their peers: who may connect (the allow-list,
// the per-address cap, serverPlainStli, by cClientAdmission), which sessions speak STLI, and the
// disconnects that a reload asks for.
//
// Threads: the accept loops of both ports call admitAccepted and setUpFailed; sessions (on a loop
// or a session loop's thread) call removeSocket, noteStli, admitsClientRequests and
// plainStliAllowed; the watcher thread (and start-up, before any client) calls configureAccess and
// disconnectClients.
//
// Lock rule: mutex guards sockets and peers. While it is held only the admission's own lock (to
// release a peer) and the log writer's (a disconnect's line) are taken, and nothing calls back
// into the registry. A socket in the list is never closed: a session removes its socket before it
// closes it, so a disconnect never touches a closed (and possibly reused) socket number.
#pragma once

#include "Config.h"
#include "Log.h"
#include "cBriefMutex.h"
#include "cClientAdmission.h"
#include "cPhoneRegistry.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace telvina {

class cConnectionRegistry {
public:
    // log names refusals and disconnects; phones are the addresses that may connect besides the
    // allow-list.
    cConnectionRegistry(std::shared_ptr<LogWriter> log, cPhoneRegistry* phones);

    // Admits the socket just accepted and registers it; the peer's address. Nothing, and the
    // socket closed, when the peer is refused (logged, at most once a minute per address) or was
    // reset while it waited in the backlog (not a word: it is no refused outsider).
    std::optional<std::string> admitAccepted(int fd);
    // Names, counts, unregisters and closes an admitted socket that could not be set up.
    void setUpFailed(int fd, const std::string& clientAddress);
    // Unregisters socket and releases its peer's place; before the socket is closed.
    void removeSocket(int socket);
    // Shuts every registered socket down (their sessions end and close them) and empties the list.
    void disconnectClients();

    // Applies serverAllowedClients, serverMaxClientsPerAddress and serverPlainStli (their problems
    // are named by whoever read the configuration); connected clients that may no longer stay are
    // disconnected, each with its reason in the log.
    void configureAccess(const Config& config);
    // False when serverPlainStli is off: the plain port then serves phones' HTTP requests only.
    bool plainStliAllowed() const { return plainStli.load(); }
    // True when peer (shown as clientAddress) is on the allow-list, so that its session may speak
    // STLI or read /metrics. Otherwise (a phone's address only) the refusal is counted and logged as an
    // outsider's, and the session must close without a byte.
    bool admitsClientRequests(const st_Address& peer, const std::string& clientAddress);
    // Notes that the session of socket speaks STLI: a reload that takes its address off the
    // allow-list then disconnects it even if a phone is configured there, and one that switches
    // serverPlainStli off disconnects it when it is on the plain port.
    void noteStli(int socket, bool plainPort);

private:
    struct st_Peer {
        st_Address address;
        bool stli = false;      // an STLI session, on either port
        bool plainStli = false; // an STLI session on the plain port
    };

    // The peer of a new connection when it is admitted (then counted until removeSocket); the
    // refusal is logged otherwise, at most once a minute per address.
    std::optional<st_Address> admitPeer(const std::string& clientAddress);
    // Why the session of a peer may no longer stay, or nothing.
    std::optional<std::string> disconnectReason(const st_Peer& peer, bool plainStliEnded) const;
    // Shuts down the connections whose peers may no longer stay.
    void disconnectRefused(bool plainStliEnded);

    const std::shared_ptr<LogWriter> log; // fixed; locks of its own
    // Every connection of both ports holds an entry in each from its accept on: sets, not lists,
    // since a report comes and goes beside thousands of clients. Guarded by mutex.
    std::unordered_set<int> sockets;
    // The peer of every session's socket, from admission until that session ends (a disconnect
    // empties sockets, not this). Guarded by mutex.
    std::unordered_map<int, st_Peer> peers;
    mutable cBriefMutex mutex;
    cClientAdmission admission; // a lock of its own
    std::atomic<bool> plainStli{true};
};

} // namespace telvina
