// Phone notifications: one event line per report, delivered to every subscriber of the extension
// and kept in the phone's event history, and the recording that a waiting call-control or
// service request looks for.
#include "cPhoneRegistry.h"

#include "LogText.h"
#include "Metrics.h"
#include "PhoneEvents.h"
#include "UrlCoding.h"
#include "cLogBudget.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <iterator>
#include <string_view>

namespace telvina {

namespace {

// The keys of a notification that are read; the values of any others are never decoded.
const std::string_view notificationKeys[] = {"extension", "action", "local", "remote"};

// The decoded values of notificationKeys, in their order; nothing for a key that is not there.
using NotificationValues = std::array<std::optional<std::string>, std::size(notificationKeys)>;

// The values of a form text's pairs whose keys a notification reads; the first occurrence of a key
// counts. A pair without '=' is its own key and value.
NotificationValues parseParameters(const std::string& text) {
    NotificationValues values;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view pair(text.data() + start, end - start);
        const size_t equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        const auto known = std::find(std::begin(notificationKeys), std::end(notificationKeys), key);
        if (known != std::end(notificationKeys)) {
            std::optional<std::string>& slot = values[static_cast<std::size_t>(known - std::begin(notificationKeys))];
            const std::string_view value = equals == std::string_view::npos ? pair : pair.substr(equals + 1);
            if (!slot) slot = urlDecode(value);
        }
        start = end + 1;
    }
    return values;
}

bool holdsLineBreak(const std::string& value) { return value.find_first_of("\r\n") != std::string::npos; }

// Valid UTF-8 without a control, format or separator character (NUL, C1 controls such as NEL,
// U+2028); CR and LF are left to holdsLineBreak. Anything else could cut a value short or break
// the line of a client or a log reader that takes Unicode line ends.
bool isCleanText(const std::string& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    const auto length = static_cast<int32_t>(value.size());
    for (int32_t at = 0; at < length;) {
        UChar32 character = 0;
        U8_NEXT(bytes, at, length, character);
        if (character < 0) return false; // ill-formed, overlong or a surrogate
        if (character != '\r' && character != '\n' && u_iscntrl(character)) return false;
    }
    return true;
}

// Extensions are short names; a longer one is not a phone's and would only take memory.
constexpr size_t longestExtension = 64;

// An action names an event in one word: anything else could forge a reply or shift the words
// of the event line that carries it.
bool isOneWord(const std::string& action) {
    if (action.empty()) return false;
    for (char c : action)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

// A party or extension is one word of the event line.
bool isOneToken(const std::string& value) {
    return value.find(' ') == std::string::npos && !holdsControlCharacter(value);
}

struct st_NotificationFault {
    std::string message;
    eIgnoredReason reason;
};

// Why a report with these values may not become an event line, or nothing when it may.
std::optional<st_NotificationFault> notificationFault(const std::string& extension, const std::string& action,
                                                      const std::string& local, const std::string& remote) {
    if (holdsLineBreak(extension) || holdsLineBreak(action) || holdsLineBreak(local) || holdsLineBreak(remote))
        return st_NotificationFault{"[WARNING] Notification with a line break in a value; ignored.",
                                    eIgnoredReason::lineBreak};
    if (extension.size() > longestExtension)
        return st_NotificationFault{"[WARNING] Notification for an extension longer than " +
                                        std::to_string(longestExtension) + " bytes; ignored.",
                                    eIgnoredReason::badValue};
    if (!isOneWord(action))
        return st_NotificationFault{
            "[WARNING] Notification whose action is not one word of letters, digits, '_', '-' or '.'; ignored.",
            eIgnoredReason::badValue};
    if (!isOneToken(extension) || !isOneToken(local) || !isOneToken(remote))
        return st_NotificationFault{"[WARNING] Notification with a blank or control character in a value; ignored.",
                                    eIgnoredReason::badValue};
    return std::nullopt;
}

// A report that is not passed on: counted always, logged within the shared budget, since any peer
// can send such reports as fast as it can connect.
void ignoreReport(LogWriter& log, eIgnoredReason reason, const std::string& message, const std::string& senderAddress) {
    metrics().countIgnored(reason);
    if (takeSharedLogBudget(log, levelOfTag(message), senderAddress)) log.write(message, senderAddress);
}

} // namespace

void cPhoneRegistry::parseAndSend(const std::string& parameterText, const std::string& senderAddress) {
    const NotificationValues values = parseParameters(parameterText);
    const auto& [extensionValue, actionValue, localValue, remoteValue] = values;
    if (!extensionValue || !actionValue || !localValue || !remoteValue) {
        // The log address is the sender's: text of the report there could forge a field.
        ignoreReport(*log, eIgnoredReason::badFraming,
                     "[WARNING] Notification without one of extension, action, local and remote; ignored: \"" +
                         loggableInput(parameterText) + "\"",
                     senderAddress);
        return;
    }
    const std::string &extension = *extensionValue, &action = *actionValue, &local = *localValue,
                      &remote = *remoteValue;
    // Before the sender is looked up: a value cut or bent by such bytes could name another phone.
    if (!isCleanText(extension) || !isCleanText(action) || !isCleanText(local) || !isCleanText(remote)) {
        ignoreReport(*log, eIgnoredReason::badValue,
                     "[WARNING] Notification with a value that is not clean UTF-8 text (a zero byte, a control "
                     "character or an invalid sequence); ignored.",
                     senderAddress);
        return;
    }
    if (!directory.isTrustedSender(extension, senderAddress)) {
        ignoreReport(*log,
                     directory.phoneAddress(extension) ? eIgnoredReason::wrongSender : eIgnoredReason::unknownExtension,
                     "[WARNING] Notification for " + loggableInput(extension) +
                         " from an address that is not its phone's; ignored.",
                     senderAddress);
        return;
    }
    if (const std::optional<st_NotificationFault> fault = notificationFault(extension, action, local, remote)) {
        ignoreReport(*log, fault->reason, fault->message, senderAddress);
        return;
    }
    // A report for an extension that is not configured is passed on, but leaves nothing behind.
    const std::optional<std::string> phoneHost = directory.phoneAddress(extension);
    const st_TransferFacts before =
        phoneHost ? st_TransferFacts{waits.held(extension), waits.transferTarget(extension)} : st_TransferFacts{};
    const st_Notification notification{action, extension, removeSipAddress(local), removeSipAddress(remote)};
    // Only a request that waits now can be what this report confirms: one that a client sends on
    // reading the line was sent after the report.
    const uint64_t waiting = waits.waitingRequest(extension);
    const st_PhoneEvent event =
        phoneEventOf(notification, before, phoneHost ? serviceContext(extension, action) : st_ServiceContext{});
    if (phoneHost) recordFacts(extension, before, event);
    const std::string& line = event.line;
    if (phoneHost) {
        bool delivering = false; // set under the history's lock
        history.record(extension, action, notification.local, notification.remote, line, cEventHistory::Clock::now(),
                       [&] {
                           std::optional<cPhoneDirectory::st_EventCount> count = directory.countEventLine(extension);
                           const uint64_t number = count ? count->number : 0;
                           cSubscriberTable::Connections to = subscribers.subscribersOf(extension);
                           delivering = !to.empty();
                           if (!delivering) return st_NumberedLine(number);
                           return st_NumberedLine(
                               number, deliveryOf(extension, line, std::move(count), std::move(to), event, waiting));
                       });
        if (!delivering) confirm(extension, event.confirms, event.confirmsService, waiting);
    } else {
        sendMessageToClient(extension, line);
        confirm(extension, event.confirms, event.confirmsService, waiting);
    }
    if (phoneHost) {
        statuses.noteReport(extension,
                            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        metrics().countNotification(action);
        log->write(eLogLevel::info, loggableInput(line) + " sent to client(s).", *phoneHost);
    } else {
        metrics().countIgnored(eIgnoredReason::unknownExtension);
        log->write("[INFO] " + loggableInput(line) + " sent to client(s); " + loggableInput(extension) +
                       " is not a configured phone.",
                   senderAddress);
    }
}

// Who gets the line is fixed under the history's lock; its texts, the appends and the writes
// follow after it, where the reports of other threads number their lines meanwhile.
std::function<void()> cPhoneRegistry::deliveryOf(const std::string& extension, const std::string& line,
                                                 std::optional<cPhoneDirectory::st_EventCount> count,
                                                 cSubscriberTable::Connections to, const st_PhoneEvent& event,
                                                 uint64_t waiting) {
    return [this, extension, line, count = std::move(count), to = std::move(to), confirms = event.confirms,
            confirmsService = event.confirmsService, waiting] {
        // The history's deliverer goes on with the lines after this one, whatever this one met.
        try {
            subscribers.deliver(extension, to, eventTextsOf(extension, line, count));
        } catch (const std::exception& error) {
            log->write(eLogLevel::error, "[ERROR] Couldn't send notification from " + extension + ": " + error.what(),
                       "Unknown");
        }
        confirm(extension, confirms, confirmsService, waiting);
    };
}

// Once the line is queued for every client: the requests that it confirms wake at once, and their
// replies must come after the confirming event on the requesting connection.
void cPhoneRegistry::confirm(const std::string& extension, ePhoneRequest confirms, ePhoneRequest confirmsService,
                             uint64_t waiting) {
    if (confirms != ePhoneRequest::none) waits.setNotificationAfterWait(extension, confirms, waiting);
    if (confirmsService != ePhoneRequest::none) waits.confirmService(extension, confirmsService, waiting);
}

st_ServiceContext cPhoneRegistry::serviceContext(const std::string& extension, const std::string& action) const {
    st_ServiceContext context{waits.pendingService(extension), {}};
    if (const st_PhoneActionWords* words = actionNamed(action); words && words->action == ePhoneAction::conference)
        for (const st_CallSnapshot& call : history.snapshot(extension)) context.parties.push_back(call.remote);
    return context;
}

void cPhoneRegistry::recordFacts(const std::string& extension, const st_TransferFacts& before,
                                 const st_PhoneEvent& event) {
    const st_TransferFacts& after = event.after;
    if (after.transferTarget != before.transferTarget) waits.setTransferTarget(extension, after.transferTarget);
    if (after.held != before.held) waits.setHeld(extension, after.held);
    if (event.doNotDisturb) waits.setDoNotDisturb(extension, *event.doNotDisturb);
}

void cPhoneRegistry::sendMessageToClient(const std::string& extension, const std::string& line) {
    subscribers.fanOut(extension, eventTextsOf(extension, line, directory.countEventLine(extension)));
}

} // namespace telvina
