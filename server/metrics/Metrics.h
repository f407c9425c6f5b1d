// The server's metrics: what it counted since it started, shown as one page in the Prometheus
// text exposition format (version 0.0.4) on GET /metrics.
//
// Threads: any thread counts (session threads, the watcher, the accept loop, provider threads);
// every count is a lock-free atomic (MetricTypes.h), so no hot path waits for another thread.
// exposition() may run at the same time; it reads each value once, so one page may show a
// notification whose delivery it does not show yet.
#pragma once

#include "MetricTypes.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    void setPhonesConfigured(std::size_t phones) { phonesConfigured.set(static_cast<int64_t>(phones)); }
    // A TLS port began or ended listening (while a reload moves it, the new one begins first).
    void tlsPortListening(bool listening) { tlsPortsListening.add(listening ? 1 : -1); }
    // A call-control request and the code of its reply ("error_ind CODE ..."); the time to the
    // phone's confirmation counts when the reply is SUCCESS.
    void countCallControl(std::string_view request, std::string_view replyLine, std::chrono::microseconds waited);
    // One request to the provider and the first digit of its status (0: no answer).
    void countProviderRequest(int32_t statusClass);
    void countReload() { reloads.add(); }
    // Log lines lost (a file that cannot be opened or written).
    void countLogWriteFailure(uint64_t lines = 1) { logWriteFailures.add(lines); }

    // The whole page.
    std::string exposition() const;

    static constexpr std::array<std::string_view, 6> requests{"MakeCall",     "AnswerCall", "ClearConnection",
                                                              "TransferCall", "HoldCall",   "RetrieveCall"};
    static constexpr std::array<std::string_view, 9> replyCodes{
        "SUCCESS",    "ERROR",          "NODEVICE",           "NOCONNECTION",        "NOMONITOR",
        "INVALPARAM", "PENDINGREQUEST", "UNAVAILABLEREQUEST", "INVALIDDEVICEFEATURE"};
    static constexpr std::array<std::string_view, 5> ignoredReasons{"line_break", "wrong_sender", "unknown_extension",
                                                                    "bad_framing", "bad_value"};
    static constexpr std::array<std::string_view, 6> refusedReasons{"setup_failed",         "line_too_long",
                                                                    "not_allowed",          "too_many_from_address",
                                                                    "tls_handshake_failed", "plain_stli_off"};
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
    cGauge phonesConfigured;
    cGauge tlsPortsListening;
    // [request][code]; the last row holds a request word that is none of requests, the last
    // column a code that is none of replyCodes.
    std::array<std::array<cCounter, replyCodes.size() + 1>, requests.size() + 1> callControl;
    cHistogram callControlSeconds;
    std::array<cCounter, providerClasses.size()> providerRequests;
    cCounter reloads;
    cCounter logWriteFailures;
    double startTimeSeconds; // written once by the constructor
};

// The process's one set of metrics.
cMetrics& metrics();
