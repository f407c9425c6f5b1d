// Phone notifications: one event line per report, delivered to every subscriber of the extension,
// and the recording that a waiting call-control request looks for.
#include "cPhone.h"

#include "LogText.h"
#include "Metrics.h"
#include "StliEvents.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

const char* const missingKey = "unordered_map::at: key not found";

// The pairs of a form text, values decoded; the first occurrence of a key counts.
std::unordered_map<std::string, std::string> parseParameters(cCurl& curl, const std::string& text) {
    std::unordered_map<std::string, std::string> values;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (equals == std::string::npos)
            values.emplace(pair, curl.curlDecode(pair));
        else
            values.emplace(pair.substr(0, equals), curl.curlDecode(pair.substr(equals + 1)));
        start = end + 1;
    }
    return values;
}

bool holdsLineBreak(const std::string& value) { return value.find_first_of("\r\n") != std::string::npos; }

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

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

std::string cPhone::removeSipAddress(const std::string& value) {
    std::string party = value;
    for (const char* scheme : {"sip:", "sips:", "tel:"})
        if (startsWithNoCase(party, scheme)) {
            party.erase(0, std::strlen(scheme));
            break;
        }
    const size_t at = party.find('@');
    return at != std::string::npos && at >= 1 ? party.substr(0, at) : party;
}

bool cPhone::isTrustedSender(const std::string& extension, const std::string& senderAddress) const {
    const std::optional<st_Address> sender = parseAddress(senderAddress);
    if (!sender) return false;
    if (isLoopback(*sender)) return true;
    std::shared_lock<std::shared_mutex> guard(registryMutex);
    auto found = senderAddresses.find(extension);
    if (found == senderAddresses.end()) return false;
    for (const st_Address& address : found->second)
        if (address == *sender) return true;
    return false;
}

bool cPhone::isPhoneAddress(const st_Address& address) const {
    std::shared_lock<std::shared_mutex> guard(registryMutex);
    for (const auto& [extension, addresses] : senderAddresses)
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return true;
    return false;
}

std::string cPhone::buildEventLine(const std::string& action, const std::string& extension, const std::string& local,
                                   const std::string& remote, bool configured, notifyEnum& confirms) {
    using stli::eEvent;
    using stli::eField;
    confirms = notifyNone;
    if (action == "onIncomingCall")
        return stli::eventLine(eEvent::delivered, {{eField::device, extension}, {eField::calledDevice, local},
                                                   {eField::callingDevice, remote}, {eField::alertingDevice, local}});
    if (action == "onCalling") {
        confirms = notifyMakeCall;
        return stli::eventLine(eEvent::delivered, {{eField::device, extension}, {eField::calledDevice, remote},
                                                   {eField::callingDevice, local}, {eField::alertingDevice, remote}});
    }
    if (action == "onAnswerCall") {
        confirms = notifyAnswerCall;
        return stli::eventLine(eEvent::established, {{eField::device, extension}, {eField::answeringDevice, local},
                                                     {eField::callingDevice, remote}, {eField::calledDevice, local}});
    }
    if (action == "onHangUp") {
        confirms = notifyClearConnection;
        return stli::eventLine(eEvent::connectionCleared, {{eField::device, extension}, {eField::releasingDevice, local}});
    }
    if (action == "onTransferCall") {
        const std::string line = stli::eventLine(
            eEvent::transferred, {{eField::device, extension}, {eField::transferringDevice, local},
                                  {eField::transferredDevice, remote},
                                  {eField::parties, stli::partyList({remote, transferTarget(extension)})}});
        confirms = notifyMakeCall;
        if (configured) heldCall(extension).store(false);
        return line;
    }
    if (action == "onHoldCall") {
        // With a call already on hold this hold is the phone's own step of the transfer under way
        // (the consultation call held as the two are joined): the number dialled for it stays.
        if (configured && !heldCall(extension).load()) setTransferTarget(extension, "");
        confirms = notifyHoldCall;
        if (configured) heldCall(extension).store(true);
        return stli::eventLine(eEvent::held, {{eField::device, extension}, {eField::heldDevice, local}});
    }
    if (action == "onRetrieveCall") {
        confirms = notifyRetrieveCall;
        return stli::eventLine(eEvent::retrieved, {{eField::device, extension}, {eField::retrievingDevice, local}});
    }
    return stli::rawEventLine(action, {{eField::device, extension}, {eField::calledDevice, local},
                                       {eField::callingDevice, remote}, {eField::alertingDevice, local}});
}

void cPhone::parseAndSend(const std::string& parameterText, const std::string& senderAddress) {
    const std::unordered_map<std::string, std::string> values = parseParameters(curl, parameterText);
    const auto value = [&values](const char* key) {
        auto found = values.find(key);
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    const std::optional<std::string> extensionValue = value("extension"), actionValue = value("action"),
                                     localValue = value("local"), remoteValue = value("remote");
    if (!extensionValue || !actionValue || !localValue || !remoteValue) {
        metrics().countIgnored(eIgnoredReason::badFraming);
        log->write(missingKey, loggableInput(parameterText));
        return;
    }
    const std::string &extension = *extensionValue, &action = *actionValue, &local = *localValue,
                      &remote = *remoteValue;
    if (!isTrustedSender(extension, senderAddress)) {
        metrics().countIgnored(phoneAddress(extension) ? eIgnoredReason::wrongSender : eIgnoredReason::unknownExtension);
        log->write("[WARNING] Notification for " + loggableInput(extension) +
                                " from an address that is not its phone's; ignored.",
                            senderAddress);
        return;
    }
    if (const std::optional<st_NotificationFault> fault = notificationFault(extension, action, local, remote)) {
        metrics().countIgnored(fault->reason);
        log->write(fault->message, senderAddress);
        return;
    }
    // A report for an extension that is not configured is passed on, but leaves nothing behind.
    const std::optional<std::string> phoneHost = phoneAddress(extension);
    notifyEnum confirms = notifyNone;
    const std::string line = buildEventLine(action, extension, removeSipAddress(local), removeSipAddress(remote),
                                            phoneHost.has_value(), confirms);
    sendMessageToClient(extension, line);
    // Recorded once the line is queued for every client: the request that it confirms wakes at
    // once, and its reply must come after the confirming event on the requesting connection.
    if (confirms != notifyNone) setNotificationAfterWait(extension, confirms);
    if (phoneHost) {
        metrics().countNotification(action);
        log->write(loggableInput(line) + " sent to client(s).", *phoneHost);
    } else {
        metrics().countIgnored(eIgnoredReason::unknownExtension);
        log->write(missingKey, loggableInput(parameterText));
    }
}

void cPhone::sendMessageToClient(const std::string& extension, const std::string& line) {
    std::vector<std::shared_ptr<cClientConnection>> connections;
    st_EventTexts texts;
    {
        // The entries keep their connections alive, so the writes happen after the lock.
        std::shared_lock<std::shared_mutex> guard(registryMutex);
        const uint64_t eventNumber = countEventLine(extension);
        auto found = subscribers.find(extension);
        if (found == subscribers.end()) return;
        // An event and its DeviceInformation line are queued as one text, so nothing comes between them.
        texts = eventTexts(extension, line, eventNumber);
        for (const st_Subscriber& entry : found->second) connections.push_back(entry.connection);
    }
    for (const std::shared_ptr<cClientConnection>& connection : connections) {
        if (connection->closed()) continue;   // failed before: reported then
        const cClientConnection::eQueued result = connection->queue(texts.forClient(*connection));
        metrics().countDelivery(result == cClientConnection::eQueued::queued);
        if (result == cClientConnection::eQueued::queued) continue;
        log->write("[WARNING] Couldn't send notification from " + extension, "Unknown");
        log->write(result == cClientConnection::eQueued::overflowed
                                ? "The client did not read its lines: more than " +
                                      std::to_string(cClientConnection::defaultOutputLimit) +
                                      " bytes waited for it, so it was disconnected."
                                : std::string("The client has gone."),
                            "Unknown");
    }
}
