/*
 * Turns the words of a service command into a typed request or the reply code that refuses it, and
 * gives access to the service rows of the phones' request table. A command word is first looked up
 * in those rows, then the number of words is checked, then the values are read by command. The
 * later steps index the words without checks of their own, so this order must stay.
 */
#include "PhoneServices.h"

#include <algorithm>
#include <cstddef>

namespace telvina {

namespace {

using stli::eCommand;
using stli::eReplyCode;

using R = ePhoneRequest;

// The row of the first service: the table's rows begin with makeCall, the kind after none.
constexpr std::size_t firstService = static_cast<std::size_t>(R::consultationCall) - 1;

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
    // Reads words[0] and words[1], and the cases below up to words[3], without a size check: the
    // caller must have compared the count with wordCountOf.
    st_ServiceRequest request{R::none, words[0], words[1], "", "", ""};
    switch (command) {
        case eCommand::consultationCall:
        case eCommand::singleStepTransfer:
        case eCommand::deflectCall:
            request.kind = command == eCommand::consultationCall     ? R::consultationCall
                           : command == eCommand::singleStepTransfer ? R::singleStepTransfer
                                                                     : R::deflectCall;
            request.number = words[2];
            if (request.number.empty()) return std::nullopt;
            break;
        case eCommand::alternateCall:
            request.kind = R::alternateCall;
            break;
        case eCommand::reconnectCall:
            request.kind = R::reconnectCall;
            break;
        case eCommand::conferenceCall:
            request.kind = R::conferenceCall;
            break;
        case eCommand::setDoNotDisturb:
            if (words[2] != "on" && words[2] != "off") return std::nullopt;
            // One command stands for two kinds, so the value decides which row of the table
            // applies.
            request.kind = words[2] == "on" ? R::doNotDisturbOn : R::doNotDisturbOff;
            break;
        case eCommand::setForwarding:
            request.forwardingType = words[2];
            // "off" leaves the number empty; any other word is taken as the number to forward to,
            // so "200" gives forwardingOn with number "200".
            request.kind = words[3] == "off" ? R::forwardingOff : R::forwardingOn;
            if (request.kind == R::forwardingOn) request.number = words[3];
            if (words[3].empty()) return std::nullopt;
            break;
        case eCommand::generateDigits:
            request.kind = R::generateDigits;
            request.digits = words[2];
            if (!isDigits(request.digits)) return std::nullopt;
            break;
        default:
            return std::nullopt;
    }
    return request;
}

// The number of words a command has, itself included.
std::size_t wordCountOf(eCommand command) {
    switch (command) {
        case eCommand::alternateCall:
        case eCommand::reconnectCall:
        case eCommand::conferenceCall:
            return 2;
        case eCommand::setForwarding:
            return 4;
        // The extension and one value: a number, a do-not-disturb state or digits.
        default:
            return 3;
    }
}

// Two rows may share a command, as those of do-not-disturb and forwarding do; the first match is
// enough because the command is returned, not the kind, which valuesOf picks.
std::optional<eCommand> serviceCommandNamed(std::string_view word) {
    for (const st_PhoneRequestWords& service : serviceTable())
        if (stli::commandWord(service.command) == word) return service.command;
    return std::nullopt;
}

} // namespace

// consultationCall has the value 7, so 6 rows are skipped and 11 of the 17 remain.
std::span<const st_PhoneRequestWords> serviceTable() { return phoneRequestTable().subspan(firstService); }

// Relies on the enumeration listing the services after the six requests; none is below them too
// and gives null.
const st_PhoneRequestWords* serviceOf(ePhoneRequest kind) {
    return kind >= R::consultationCall ? wordsOf(kind) : nullptr;
}

bool isServiceCommand(std::string_view word) { return serviceCommandNamed(word).has_value(); }

st_ServiceParse parseServiceRequest(const std::vector<std::string>& words) {
    const std::optional<eCommand> command = serviceCommandNamed(words.empty() ? "" : words[0]);
    // The count is compared before words[1] is read; every command has at least two words, so an
    // empty list stops there.
    if (!command || words.size() != wordCountOf(*command) || words[1].empty())
        return refused(eReplyCode::invalidParameter);
    std::optional<st_ServiceRequest> request = valuesOf(*command, words);
    if (!request) return refused(eReplyCode::invalidParameter);
    // Checked last, so a forwarding command with both an empty number and an unknown type is
    // refused with invalidParameter.
    if (*command == eCommand::setForwarding && !isForwardingType(request->forwardingType))
        return refused(eReplyCode::invalidForwardingFeature);
    return {std::move(request), eReplyCode::success};
}

} // namespace telvina
