// Who may open a session: the allow-list of serverAllowedClients (or the address of a configured
// phone), and at most serverMaxClientsPerAddress open connections per peer address.
//
// Threads: the accept loops (main thread, TLS listener thread) call admit; session threads call
// release when their connection ends; the watcher thread calls configure and isAllowed on a reload.
// admissionMutex guards every field. The phone registry is asked without this lock held.
#pragma once

#include "AddressList.h"
#include "Config.h"
#include "cBriefMutex.h"
#include "cPhoneRegistry.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace telvina {

// What configure understood of the access options.
struct st_AccessSettings {
    std::vector<st_AddressRange> allowed;
    std::size_t maxClientsPerAddress = 256;
};

// The readers of the access options. A value that cannot be used is left out or replaced by its
// default, and named in problems when it is given (without a line: the caller knows the file).

// serverAllowedClients and serverMaxClientsPerAddress of config; bad entries are left out (no
// valid entry left: loopback only).
st_AccessSettings readAccessSettings(const Config& config, std::vector<st_ConfigProblem>* problems = nullptr);

// serverClientIdleMinutes of config; 0 (no limit) when off, and when it is no number.
std::chrono::minutes readClientIdleTime(const Config& config, std::vector<st_ConfigProblem>* problems = nullptr);

// Whether the plain port serves STLI (serverPlainStli): only "off" says no.
bool readPlainStli(const Config& config, std::vector<st_ConfigProblem>* problems = nullptr);

class cClientAdmission {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { admitted, notAllowed, tooManyConnections };

    explicit cClientAdmission(cPhoneRegistry* phones);

    void configure(const st_AccessSettings& settings);
    // True when peer may connect at all: on the allow-list, or the address of a configured phone.
    bool isAllowed(const st_Address& peer) const;
    // True when peer is on the allow-list itself: only then may it speak STLI or read /metrics. A
    // phone's address that is not on it may only send notifications.
    bool onAllowList(const st_Address& peer) const;
    // Decides on a new connection from peer; an admitted one counts until release.
    Verdict admit(const st_Address& peer);
    void release(const st_Address& peer);
    // True when a refusal of peer should be logged now: at most once per address per minute.
    bool shouldLogRefusal(const st_Address& peer, Clock::time_point now);
    // The log line of a refused connection.
    std::string refusalMessage(Verdict verdict, const std::string& address) const;

    static constexpr std::chrono::seconds refusalLogInterval{60};

private:
    cPhoneRegistry* phones;
    mutable cBriefMutex admissionMutex;
    st_AccessSettings settings;                             // guarded by admissionMutex
    std::map<st_Address, std::size_t> openConnections;      // guarded by admissionMutex
    std::map<st_Address, Clock::time_point> lastRefusalLog; // guarded by admissionMutex
};

} // namespace telvina
