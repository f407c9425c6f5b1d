#include "PhoneServices.h"

#include <algorithm>
#include <array>

namespace {

using stli::eCommand;
using stli::eReplyCode;

constexpr std::string_view destinationPlaceholder = "$destinationNumber";

// In notifyEnum order, from notifyConsultationCall.
constexpr std::array<st_ServiceInfo, 11> services{{
    {notifyConsultationCall, "consultationCall", eCommand::consultationCall, destinationPlaceholder},
    {notifyAlternateCall, "alternateCall", eCommand::alternateCall, {}},
    {notifyReconnectCall, "reconnectCall", eCommand::reconnectCall, {}},
    {notifyConferenceCall, "conferenceCall", eCommand::conferenceCall, {}},
    {notifySingleStepTransfer, "singleStepTransfer", eCommand::singleStepTransfer, destinationPlaceholder},
    {notifyDeflectCall, "deflectCall", eCommand::deflectCall, destinationPlaceholder},
    {notifyDoNotDisturbOn, "doNotDisturbOn", eCommand::setDoNotDisturb, {}},
    {notifyDoNotDisturbOff, "doNotDisturbOff", eCommand::setDoNotDisturb, {}},
    {notifyForwardingOn, "forwardingOn", eCommand::setForwarding, destinationPlaceholder},
    {notifyForwardingOff, "forwardingOff", eCommand::setForwarding, {}},
    {notifyGenerateDigits, "generateDigits", eCommand::generateDigits, "$digits"},
}};

constexpr bool inKindOrder() {
    for (std::size_t i = 0; i < services.size(); ++i)
        if (services[i].kind != notifyConsultationCall + i) return false;
    return true;
}
static_assert(inKindOrder());

bool isDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#'; });
}

bool isForwardingType(const std::string& word) {
    return std::find(std::begin(forwardingTypeWords), std::end(forwardingTypeWords), word) !=
           std::end(forwardingTypeWords);
}

st_ServiceParse refused(eReplyCode code) { return {std::nullopt, code}; }

// The kind and values of words whose number is right; nothing when a value is not.
std::optional<st_ServiceRequest> valuesOf(eCommand command, const std::vector<std::string>& words) {
    st_ServiceRequest request{notifyNone, words[0], words[1], "", "", ""};
    switch (command) {
        case eCommand::consultationCall:
        case eCommand::singleStepTransfer:
        case eCommand::deflectCall:
            request.kind = command == eCommand::consultationCall     ? notifyConsultationCall
                           : command == eCommand::singleStepTransfer ? notifySingleStepTransfer
                                                                     : notifyDeflectCall;
            request.number = words[2];
            if (request.number.empty()) return std::nullopt;
            break;
        case eCommand::alternateCall:
            request.kind = notifyAlternateCall;
            break;
        case eCommand::reconnectCall:
            request.kind = notifyReconnectCall;
            break;
        case eCommand::conferenceCall:
            request.kind = notifyConferenceCall;
            break;
        case eCommand::setDoNotDisturb:
            if (words[2] != "on" && words[2] != "off") return std::nullopt;
            request.kind = words[2] == "on" ? notifyDoNotDisturbOn : notifyDoNotDisturbOff;
            break;
        case eCommand::setForwarding:
            request.forwardingType = words[2];
            request.kind = words[3] == "off" ? notifyForwardingOff : notifyForwardingOn;
            if (request.kind == notifyForwardingOn) request.number = words[3];
            if (words[3].empty()) return std::nullopt;
            break;
        case eCommand::generateDigits:
            request.kind = notifyGenerateDigits;
            request.digits = words[2];
            if (!isDigits(request.digits)) return std::nullopt;
            break;
        default:
            return std::nullopt;
    }
    return request;
}

// The number of words a command has, itself included.
std::size_t wordsOf(eCommand command) {
    switch (command) {
        case eCommand::alternateCall:
        case eCommand::reconnectCall:
        case eCommand::conferenceCall:
            return 2;
        case eCommand::setForwarding:
            return 4;
        default:
            return 3;
    }
}

std::optional<eCommand> serviceCommandNamed(std::string_view word) {
    for (const st_ServiceInfo& service : services)
        if (stli::commandWord(service.command) == word) return service.command;
    return std::nullopt;
}

} // namespace

std::span<const st_ServiceInfo> serviceTable() { return services; }

const st_ServiceInfo* serviceOf(notifyEnum kind) {
    if (kind < notifyConsultationCall || kind > notifyGenerateDigits) return nullptr;
    return &services[kind - notifyConsultationCall];
}

bool isServiceCommand(std::string_view word) { return serviceCommandNamed(word).has_value(); }

st_ServiceParse parseServiceRequest(const std::vector<std::string>& words) {
    const std::optional<eCommand> command = serviceCommandNamed(words.empty() ? "" : words[0]);
    if (!command || words.size() != wordsOf(*command) || words[1].empty()) return refused(eReplyCode::invalidParameter);
    std::optional<st_ServiceRequest> request = valuesOf(*command, words);
    if (!request) return refused(eReplyCode::invalidParameter);
    if (*command == eCommand::setForwarding && !isForwardingType(request->forwardingType))
        return refused(eReplyCode::invalidForwardingFeature);
    return {std::move(request), eReplyCode::success};
}
