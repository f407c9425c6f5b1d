/*
 * Plays the phone: it turns control requests and typed commands into changes of a small call state
 * and into reports for the notifier. handle() checks the login and works out an outcome, and
 * confirm() later carries that outcome out; command() acts at once. The state is the current
 * party, one held party, a transfer waiting for its number, and do-not-disturb. The mutex guards
 * it together with the action URLs. Reports go through queueReport(), which fills in the URL from
 * the state at that moment, so the order of state changes and reports matters.
 */
#include "cSimPhone.h"

#include "UrlCoding.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>

namespace telvina {

namespace {

// The size must match the list: with fewer names the rest would be empty, and provision() would
// store a URL under an empty action.
constexpr std::array<std::string_view, 13> actionNames = {
    "onIncomingCall", "onCalling", "onAnswerCall", "onHangUp", "onHoldCall",  "onRetrieveCall", "onTransferCall",
    "onConference",   "onDeflect", "onDndOn",      "onDndOff", "onForwardOn", "onForwardOff"};

// The controls carried out by serve() once answered.
constexpr std::string_view serviceControls[] = {"consult", "alternate", "reconnect", "conference", "deflect",
                                                "dndOn",   "dndOff",    "dndKey",    "forwardOn",  "forwardOff"};

// Key-press and control actions that report on the current call, by path and by command.
const std::map<std::string, std::string, std::less<>> simpleActions = {
    {"answer", "onAnswerCall"}, {"hangup", "onHangUp"}, {"hold", "onHoldCall"}, {"retrieve", "onRetrieveCall"}};

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
    // The search goes on behind the inserted text, so a placeholder inside the new value is not
    // replaced again. The text searched for must not be empty.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

std::pair<std::string_view, std::string_view> splitWord(std::string_view line) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {line, {}};
    std::string_view rest = line.substr(blank + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return {line.substr(0, blank), rest};
}

std::optional<bool> parseOnOff(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

} // namespace

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    double seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Written as !(seconds >= 0) so that "nan", which from_chars accepts, is refused too; "inf"
    // fails the upper limit.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !(seconds >= 0) ||
        seconds > 86400) {
        return std::nullopt;
    }
    // Adding 0.5 rounds to the nearest millisecond: 1.2346 becomes 1235.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

cSimPhone::cSimPhone(std::string extension, eSimFamily family, cSimLogin& login, cSimNotifier& notifier)
    : extension(std::move(extension)), family(family), login(login), notifier(notifier) {}

void cSimPhone::provision(const std::string& serverUrl) {
    std::lock_guard lock(mutex);
    for (std::string_view action : actionNames) {
        // $local and $remote stay in the stored URL; queueReport() replaces them for each report.
        actionUrls[std::string(action)] = serverUrl + "/?extension=" + urlEncode(extension) +
                                          "&action=" + std::string(action) + "&local=$local&remote=$remote";
    }
}

st_Outcome cSimPhone::handle(const st_HttpRequest& request) {
    if (!login.check(request)) return {401, login.challenge(), std::nullopt, std::nullopt};
    st_Outcome outcome = carryOut(request);
    // Decided before the answer goes out: once the client has its answer it may switch silence off.
    if (silent) {
        outcome.reportAction.reset();
        outcome.transfer = false;
        outcome.service.reset();
    }
    return outcome;
}

// Works out the outcome without touching the call state; only a config request takes effect here,
// before the answer.
st_Outcome cSimPhone::carryOut(const st_HttpRequest& request) {
    const std::optional<st_Control> control = controlOf(family, request);
    if (!control) return {404, "", std::nullopt, std::nullopt};
    // A forced status comes after the 404 test and before everything else, so it also keeps a
    // config request from being applied.
    if (int forced = status; forced != 200) return {forced, "", std::nullopt, std::nullopt};
    const std::string& number = control->number;
    if (control->name == "status") return {}; // answered, nothing done
    if (control->name == "config") {
        configure(request.method == "POST" ? request.body : request.query);
        return {};
    }
    if (control->name == "dial") return {200, "", "onCalling", number};
    // An empty number becomes no target, which pressTransfer() treats as the bare transfer key.
    if (control->name == "transfer")
        return {200, "", std::nullopt, number.empty() ? std::nullopt : std::optional(number), true};
    if (control->name == "holdKey") return {200, "", holdKeyAction(), std::nullopt};
    if (control->name == "digits") return {}; // answered; digits are heard, not reported
    for (std::string_view service : serviceControls)
        if (control->name == service) return {200, "", std::nullopt, number, false, control->name};
    // The names left from the list in st_Control are answer, hangup, hold and retrieve, each with
    // an entry in simpleActions. A new control needs a branch above or an entry there, as the
    // result of find() is used unchecked.
    return {200, "", simpleActions.find(control->name)->second, std::nullopt};
}

std::string cSimPhone::holdKeyAction() {
    std::lock_guard lock(mutex);
    return heldParty ? "onRetrieveCall" : "onHoldCall";
}

void cSimPhone::configure(std::string_view form) {
    std::lock_guard lock(mutex);
    for (const auto& [name, value] : parseForm(form)) {
        // A setting sent with an empty value clears the URL, and the action's reports then show as
        // failed.
        if (std::optional<std::string> action = actionOfSetting(family, name)) actionUrls[*action] = value;
    }
}

// carryOut() fills at most one of the three parts, and none for an error status, so a refused
// request changes nothing.
void cSimPhone::confirm(const st_Outcome& outcome) {
    if (outcome.transfer) pressTransfer(outcome.remote, confirmDelay);
    if (outcome.reportAction) act(*outcome.reportAction, outcome.remote, confirmDelay);
    if (outcome.service) serve(*outcome.service, outcome.remote.value_or(""), confirmDelay);
}

void cSimPhone::serve(const std::string& service, const std::string& number, std::chrono::milliseconds wait) {
    if (service == "consult") {
        // Talking to 20 and consulting 30 leaves 20 held and 30 current. Only the first report
        // carries the wait, since the notifier sends in order and the second follows it.
        act("onHoldCall", std::nullopt, wait);
        act("onCalling", number, std::chrono::milliseconds{0});
    } else if (service == "alternate" || service == "reconnect") {
        takeUpHeldCall(service == "reconnect", wait);
    } else if (service == "dndOn" || service == "dndOff" || service == "dndKey") {
        std::unique_lock lock(mutex);
        const bool on = service == "dndKey" ? !doNotDisturb : service == "dndOn";
        // Released first because setDoNotDisturb() takes the same mutex.
        lock.unlock();
        setDoNotDisturb(on, wait);
    } else {
        // Whatever has no branch above or name below is reported as onForwardOff, so a new service
        // needs its own case.
        std::lock_guard lock(mutex);
        if (service == "conference") heldParty.reset(); // the held call is joined in
        // Set before queueReport() so that $remote names the target.
        if (service == "deflect" || service == "forwardOn") remoteParty = number;
        const std::string action = service == "conference"  ? "onConference"
                                   : service == "deflect"   ? "onDeflect"
                                   : service == "forwardOn" ? "onForwardOn"
                                                            : "onForwardOff";
        queueReport(action, wait);
    }
}

// With 30 current and 20 held, alternate reports onHoldCall for 30 and swaps the two, while
// reconnect reports onHangUp for 30, then onRetrieveCall for 20, and leaves none held.
void cSimPhone::takeUpHeldCall(bool endCurrent, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex);
    const std::string current = remoteParty;
    // Queued before remoteParty changes, because the report must name the call being left.
    queueReport(endCurrent ? "onHangUp" : "onHoldCall", wait);
    // With no call on hold the current party stays.
    remoteParty = heldParty.value_or(current);
    if (endCurrent) {
        heldParty.reset();
        queueReport("onRetrieveCall", std::chrono::milliseconds{0});
    } else {
        heldParty = current;
    }
}

void cSimPhone::setDoNotDisturb(bool on, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex);
    doNotDisturb = on;
    queueReport(on ? "onDndOn" : "onDndOff", wait);
}

// Unlike act(), this leaves the held call and a waiting transfer alone, so an incoming call can be
// reported during either.
void cSimPhone::report(const std::string& action, std::optional<std::string> remote, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex);
    if (remote) remoteParty = *remote;
    queueReport(action, wait);
}

void cSimPhone::act(const std::string& action, std::optional<std::string> remote, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex);
    // After the bare transfer key on a call with 20, dialling 30 reports onTransferCall with 20 as
    // the remote party; 30 appears in no report and no onCalling is sent.
    if (action == "onCalling" && transferWaits && heldParty) {
        // The number ends the transfer that the transfer key began: the held call goes there.
        remoteParty = *heldParty;
        queueReport("onTransferCall", wait);
        heldParty.reset();
        transferWaits = false;
        return;
    }
    if (remote) remoteParty = *remote;
    // Remembered so that a later onRetrieveCall can make this party current again and name it.
    if (action == "onHoldCall") heldParty = remoteParty;
    if (action == "onRetrieveCall" && heldParty) {
        remoteParty = *heldParty;
        heldParty.reset();
        transferWaits = false;
    }
    queueReport(action, wait);
}

void cSimPhone::pressTransfer(std::optional<std::string> target, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex);
    queueReport("onHoldCall", wait); // the call the key is pressed on goes on hold first
    // With neither a held call nor a target, the key only parks the current party; the next
    // onCalling in act() completes the transfer.
    if (!heldParty && !target) {
        heldParty = remoteParty;
        transferWaits = true;
        return;
    }
    // A consultation call (another call on hold) or a target given with the key: the transfer is
    // carried out at once, and reports the party that was transferred.
    if (heldParty) remoteParty = *heldParty;
    // No wait of its own, as it follows the hold report through the same queue.
    queueReport("onTransferCall", std::chrono::milliseconds{0});
    heldParty.reset();
    transferWaits = false;
}

// The caller must hold the mutex. While silent nothing is queued, yet the callers still update the
// call state, so typed commands keep it current.
void cSimPhone::queueReport(const std::string& action, std::chrono::milliseconds wait) {
    if (silent) return;
    st_Report next{action, "", wait};
    if (auto found = actionUrls.find(action); found != actionUrls.end() && !found->second.empty()) {
        // With extension 12 and remote party 34, "l=$local&r=$remote" becomes "l=12&r=34". The
        // text is fixed here, so later changes of the party do not alter a report that is still
        // waiting.
        next.url =
            replaceAll(replaceAll(found->second, "$local", urlEncode(extension)), "$remote", urlEncode(remoteParty));
    }
    notifier.queue(std::move(next));
}

// Returns false for quit alone; a line that cannot be run is named on standard error, apart from
// the report lines on standard output. Typed commands report without confirmDelay.
bool cSimPhone::command(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto [name, argument] = splitWord(line);
    if (name.empty()) return true;
    if (name == "quit") return false;
    if (name == "ring") {
        report("onIncomingCall", std::string(argument), std::chrono::milliseconds{0});
    } else if (name == "transfer") {
        pressTransfer(argument.empty() ? std::nullopt : std::optional(std::string(argument)),
                      std::chrono::milliseconds{0});
    } else if (auto found = simpleActions.find(name); found != simpleActions.end() && argument.empty()) {
        act(found->second, std::nullopt, std::chrono::milliseconds{0});
    } else if (name == "dnd" && parseOnOff(argument)) {
        // A wrong argument fails the condition and falls through to setBehaviour(), which refuses
        // the name, so the message below appears.
        setDoNotDisturb(*parseOnOff(argument), std::chrono::milliseconds{0});
    } else if (name == "forward" && !argument.empty()) {
        // Any argument except "off" is taken as the forwarding target.
        serve(argument == "off" ? "forwardOff" : "forwardOn", std::string(argument), std::chrono::milliseconds{0});
    } else if (!setBehaviour(name, argument)) {
        std::cerr << "telvina-phonesim: cannot run command: " << escapeLineBreaks(line) << std::endl;
    }
    return true;
}

// Returns false for an unknown name or a bad argument and leaves the setting as it was.
bool cSimPhone::setBehaviour(std::string_view name, std::string_view argument) {
    if (name == "status") {
        int code = 0;
        auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), code);
        // The whole argument must be a number from 100 to 599; 200 returns the phone to normal
        // answers, as carryOut() forces any other value.
        if (error != std::errc{} || end != argument.data() + argument.size() || code < 100 || code > 599) return false;
        status = code;
        return true;
    }
    if (name == "stall" || name == "silent") {
        auto value = parseOnOff(argument);
        if (!value) return false;
        (name == "stall" ? stall : silent) = *value;
        return true;
    }
    if (name == "delay" || name == "confirm-delay") {
        auto value = parseSeconds(argument);
        if (!value) return false;
        (name == "delay" ? delay : confirmDelay) = *value;
        return true;
    }
    return false;
}

} // namespace telvina
