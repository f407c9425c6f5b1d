// The server's metrics: what it counted since it started, shown as one page in the Prometheus
// text exposition format (version 0.0.4) on GET /metrics.
//
// Threads: any thread counts (session threads, the watcher, the accept loop, provider threads);
// every count is a lock-free atomic (MetricTypes.h), so no hot path waits for another thread.
// exposition() may run at the same time; it reads each value once, so one page may show a
// notification whose delivery it does not show yet. What the phone set-up left and the listener
// query change only at start-up and on reloads: stateMutex guards them, and no count takes it.
#pragma once

#include "MetricTypes.h"
#include "StliWords.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvina {

// Why a phone notification was not turned into an event line.
// badValue: a blank or control character in a value, an action that is not one word, an
// extension longer than 64 bytes.
enum class eIgnoredReason : std::size_t { lineBreak, wrongSender, unknownExtension, badFraming, badValue, count };

// Why an accepted connection was closed without being served.
enum class eRefusedReason : std::size_t {
    setupFailed,
    lineTooLong,
    notAllowed,         // not in serverAllowedClients and no phone's address
    tooManyFromAddress, // serverMaxClientsPerAddress reached
    tlsHandshakeFailed,
    plainStliOff, // an STLI line on the plain port with serverPlainStli off
    count
};

enum class eReloadResult : std::size_t { applied, refused, count };

// One listening port as its owner sees it now.
struct st_ListenerState {
    std::string port;
    std::string kind; // "plain" or "tls"
    bool listening = false;
    // Why the last attempt to listen failed, as the system says it ("Address already in use");
    // empty when it listens or the reason is not known.
    std::string problem;
    // When the certificate that a TLS port presents expires, in seconds since the Unix epoch.
    std::optional<double> certificateExpirySeconds;
};

// The phones of the configuration's entries as their last set-up (start-up or reload) left them.
struct st_PhoneSetup {
    std::size_t entries = 0;         // the phone entries of the configuration
    std::vector<std::string> phones; // the extensions set up
    // The entries that gave no phone (a bad entry, definition or address), each by its extension,
    // or by its text where it names none.
    std::vector<std::string> failed;
};

class cMetrics {
public:
    cMetrics();

    // A notification whose event line went out, under the phone's action word.
    void countNotification(std::string_view action);
    void countIgnored(eIgnoredReason reason);
    // One event line written to one monitoring client, or not.
    void countDelivery(bool delivered);
    // An STLI client's session began or ended.
    void clientConnected() { clients.add(1); }
    void clientDisconnected() { clients.add(-1); }
    void countRefused(eRefusedReason reason);
    // A request outside the client's rights (serverClientRights), answered NOTALLOWED.
    void countRefusedByRights() { refusedByRights.add(); }
    int64_t clientsConnected() const { return clients.get(); }
    void setPhoneSetup(st_PhoneSetup setup);
    st_PhoneSetup phoneSetup() const;
    // A TLS port began or ended listening (while a reload moves it, the new one begins first).
    void tlsPortListening(bool listening) { tlsPortsListening.add(listening ? 1 : -1); }
    // A call-control request and the code of its reply ("error_ind CODE ..."); the time to the
    // phone's confirmation counts when the reply is SUCCESS.
    void countCallControl(std::string_view request, std::string_view replyLine, std::chrono::microseconds waited);
    // One request to the provider and the first digit of its status (0: no answer).
    void countProviderRequest(int32_t statusClass);
    // A reload of the configuration ended: applied, or refused with nothing of it applied.
    void recordReload(eReloadResult result);
    // Where the page finds the state of the listening ports: set once by start-up, before any
    // session runs; query is then called by the threads that render a page.
    void setListenerQuery(std::function<std::vector<st_ListenerState>()> query);
    // What the query says now; nothing before it is set.
    std::vector<st_ListenerState> listenerStates() const;
    // Log lines lost (a file that cannot be opened or written).
    void countLogWriteFailure(uint64_t lines = 1) { logWriteFailures.add(lines); }

    // The whole page.
    std::string exposition() const;

    // The call-control series: every call-control command, with every code that answers one.
    static constexpr std::array<stli::eCommand, stli::callControlCount()> requests = stli::callControlCommands();
    static constexpr std::array<stli::eReplyCode, 11> replyCodes{stli::eReplyCode::success,
                                                                 stli::eReplyCode::error,
                                                                 stli::eReplyCode::noDevice,
                                                                 stli::eReplyCode::noConnection,
                                                                 stli::eReplyCode::noMonitor,
                                                                 stli::eReplyCode::invalidParameter,
                                                                 stli::eReplyCode::pendingRequest,
                                                                 stli::eReplyCode::unavailableRequest,
                                                                 stli::eReplyCode::invalidDeviceFeature,
                                                                 stli::eReplyCode::invalidForwardingFeature,
                                                                 stli::eReplyCode::noCall};
    static constexpr std::array<std::string_view, 5> ignoredReasons{"line_break", "wrong_sender", "unknown_extension",
                                                                    "bad_framing", "bad_value"};
    static constexpr std::array<std::string_view, 6> refusedReasons{"setup_failed",         "line_too_long",
                                                                    "not_allowed",          "too_many_from_address",
                                                                    "tls_handshake_failed", "plain_stli_off"};
    static constexpr std::array<std::string_view, 2> reloadResults{"applied", "refused"};
    // Status classes 1 to 5 by their digit, then "none" (no answer) and "other".
    static constexpr std::array<std::string_view, 7> providerClasses{"1xx", "2xx",  "3xx",  "4xx",
                                                                     "5xx", "none", "other"};

private:
    friend class cExposition;

    cCappedLabel notifications;
    cMinuteWindow notificationsWindow;
    std::array<cCounter, ignoredReasons.size()> ignored;
    cCounter delivered;
    cMinuteWindow deliveredWindow;
    cCounter deliveryFailures;
    cGauge clients;
    std::array<cCounter, refusedReasons.size()> refused;
    cCounter refusedByRights;
    cGauge tlsPortsListening;
    // [request][code]; the last row holds a request word that is none of requests, the last
    // column a code that is none of replyCodes.
    std::array<std::array<cCounter, replyCodes.size() + 1>, requests.size() + 1> callControl;
    cHistogram callControlSeconds;
    std::array<cCounter, providerClasses.size()> providerRequests;
    std::array<cCounter, reloadResults.size()> reloads;
    cTimestamp lastReload;
    cTimestamp lastReloadSuccess; // the start until a reload is applied
    cCounter logWriteFailures;
    double startTimeSeconds; // written once by the constructor

    mutable std::mutex stateMutex;
    st_PhoneSetup setup;                                          // guarded by stateMutex
    std::function<std::vector<st_ListenerState>()> listenerQuery; // guarded by stateMutex
};

// The process's one set of metrics.
cMetrics& metrics();

} // namespace telvina
