// The simulated desk phone: its action URLs, the current call's other party, the behaviour the
// operator sets on standard input, and what it does for each control request and key press.
//
// Calls: the current call's other party, a call on hold, and a transfer waiting for its target.
// Like desk phones of the family the example definitions serve, the transfer key first puts the
// call it is pressed on on hold (and reports the hold), then transfers: with a call already on hold
// (after a consultation call) the held call goes to the consultation party at once; otherwise the
// phone waits for the target, and the next number dialled completes the transfer.
//
// The services: a consultation holds the call and dials; alternating holds the current call and
// takes up the held one; reconnecting ends the current call and takes up the held one; a
// conference joins the held call in; a deflection sends the call on; do-not-disturb and
// forwarding are switched on and off; digits are only answered. Each reports what it did.
//
// Threads: connection threads call handle() and the behaviour getters, the input thread calls
// command(). mutex guards actionUrls, the call state and do-not-disturb; the behaviour settings
// are atomics.
#pragma once

#include "cSimFamily.h"
#include "cSimHttp.h"
#include "cSimLogin.h"
#include "cSimNotifier.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace telvina {

// What a control request is answered with, and the report it causes once answered.
struct st_Outcome {
    int status = 200;
    std::string extraHeaders;
    std::optional<std::string> reportAction;
    std::optional<std::string> remote;                 // the new other party of the call, if the request names one
    bool transfer = false;                             // the transfer key: reportAction is unset, remote the target
    std::optional<std::string> service = std::nullopt; // a service control (st_Control) to carry out once answered
};

class cSimPhone {
public:
    cSimPhone(std::string extension, eSimFamily family, cSimLogin& login, cSimNotifier& notifier);

    // Points every report at serverUrl (http://HOST:PORT) as provisioning would: the extension,
    // the action and the parties in the query.
    void provision(const std::string& serverUrl);

    // Decides the answer to a request and carries out its action; a request answered while the
    // phone is silent reports nothing.
    st_Outcome handle(const st_HttpRequest& request);
    // Queues the report of a control request that was answered, after the confirm delay.
    void confirm(const st_Outcome& outcome);
    // Runs one operator command; false when the program should end.
    bool command(std::string_view line);

    bool stalled() const { return stall; }
    std::chrono::milliseconds answerDelay() const { return delay; }

private:
    st_Outcome carryOut(const st_HttpRequest& request);
    void configure(std::string_view form);
    // The report of the hold key: a retrieve with a call on hold, a hold otherwise.
    std::string holdKeyAction();
    // Sets the other party of the call (nullopt keeps it), and queues the report of action.
    void report(const std::string& action, std::optional<std::string> remote, std::chrono::milliseconds delay);
    // Changes the call state for action and queues its reports; the first after delay.
    void act(const std::string& action, std::optional<std::string> remote, std::chrono::milliseconds delay);
    void pressTransfer(std::optional<std::string> target, std::chrono::milliseconds delay);
    // Carries out a service control with its number, and queues its reports.
    void serve(const std::string& service, const std::string& number, std::chrono::milliseconds delay);
    // The call on hold and the current one swap (alternate), or the current one ends first (reconnect).
    void takeUpHeldCall(bool endCurrent, std::chrono::milliseconds delay);
    void setDoNotDisturb(bool on, std::chrono::milliseconds delay);
    // Queues one report with the parties as they are now; mutex held.
    void queueReport(const std::string& action, std::chrono::milliseconds delay);
    bool setBehaviour(std::string_view name, std::string_view argument);

    const std::string extension;
    const eSimFamily family;
    cSimLogin& login;
    cSimNotifier& notifier;

    std::mutex mutex;
    std::map<std::string, std::string> actionUrls; // action name to URL template
    std::string remoteParty;                       // other party of the current call
    std::optional<std::string> heldParty;          // other party of the call on hold
    bool transferWaits = false;                    // the transfer key waits for the target number
    bool doNotDisturb = false;

    std::atomic<int> status{200};
    std::atomic<bool> stall{false};
    std::atomic<bool> silent{false};
    std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds{0}};
    std::atomic<std::chrono::milliseconds> confirmDelay{std::chrono::milliseconds{0}};
};

// seconds ("1", "0.25") as milliseconds; nothing for a negative, huge or malformed value.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text);

} // namespace telvina
