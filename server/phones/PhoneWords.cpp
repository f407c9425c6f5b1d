/*
 * Holds the two constant tables that link the phones' words to STLI commands and events, with the
 * lookups over them. The request table is indexed by kind, so its order must follow the
 * enumeration, which a compile-time check enforces. The action table is searched by word, so its
 * order carries no meaning for the lookup. Spans and row pointers handed out lead into these
 * tables and stay valid for the whole run.
 */
#include "PhoneWords.h"

#include <array>
#include <cstddef>

namespace telvina {

namespace {

using stli::eCommand;
using stli::eEvent;
using R = ePhoneRequest;

// In ePhoneRequest order, from makeCall.
constexpr std::array<st_PhoneRequestWords, 17> requests{{
    {R::makeCall, "makeCall", eCommand::makeCall, R::makeCall, destinationPlaceholder},
    {R::answerCall, "answerCall", eCommand::answerCall, R::answerCall, {}},
    {R::clearConnection, "clearConnection", eCommand::clearConnection, R::clearConnection, {}},
    {R::transferCall, "transferCall", eCommand::transferCall, R::holdCall, {}},
    {R::holdCall, "holdCall", eCommand::holdCall, R::holdCall, {}},
    {R::retrieveCall, "retrieveCall", eCommand::retrieveCall, R::retrieveCall, {}},
    {R::consultationCall, "consultationCall", eCommand::consultationCall, R::consultationCall, destinationPlaceholder},
    {R::alternateCall, "alternateCall", eCommand::alternateCall, R::alternateCall, {}},
    {R::reconnectCall, "reconnectCall", eCommand::reconnectCall, R::reconnectCall, {}},
    {R::conferenceCall, "conferenceCall", eCommand::conferenceCall, R::conferenceCall, {}},
    {R::singleStepTransfer, "singleStepTransfer", eCommand::singleStepTransfer, R::singleStepTransfer,
     destinationPlaceholder},
    {R::deflectCall, "deflectCall", eCommand::deflectCall, R::deflectCall, destinationPlaceholder},
    {R::doNotDisturbOn, "doNotDisturbOn", eCommand::setDoNotDisturb, R::doNotDisturbOn, {}},
    {R::doNotDisturbOff, "doNotDisturbOff", eCommand::setDoNotDisturb, R::doNotDisturbOff, {}},
    {R::forwardingOn, "forwardingOn", eCommand::setForwarding, R::forwardingOn, destinationPlaceholder},
    {R::forwardingOff, "forwardingOff", eCommand::setForwarding, R::forwardingOff, {}},
    {R::generateDigits, "generateDigits", eCommand::generateDigits, R::none, digitsPlaceholder},
}};

using A = ePhoneAction;

// A call dialled while another is held is the consultation call: only the report of such a call
// confirms one (phoneEventOf).
constexpr std::array<st_PhoneActionWords, 13> actions{{
    {A::incomingCall, "onIncomingCall", eEvent::delivered, R::none, R::none},
    {A::calling, "onCalling", eEvent::delivered, R::makeCall, R::consultationCall},
    {A::answerCall, "onAnswerCall", eEvent::established, R::answerCall, R::none},
    {A::hangUp, "onHangUp", eEvent::connectionCleared, R::clearConnection, R::none},
    {A::transferCall, "onTransferCall", eEvent::transferred, R::makeCall, R::singleStepTransfer},
    {A::holdCall, "onHoldCall", eEvent::held, R::holdCall, R::alternateCall},
    {A::retrieveCall, "onRetrieveCall", eEvent::retrieved, R::retrieveCall, R::reconnectCall},
    {A::conference, "onConference", eEvent::conferenced, R::none, R::conferenceCall},
    {A::deflect, "onDeflect", eEvent::diverted, R::none, R::deflectCall},
    {A::doNotDisturbOn, "onDndOn", eEvent::doNotDisturb, R::none, R::doNotDisturbOn},
    {A::doNotDisturbOff, "onDndOff", eEvent::doNotDisturb, R::none, R::doNotDisturbOff},
    {A::forwardingOn, "onForwardOn", eEvent::forwarding, R::none, R::forwardingOn},
    {A::forwardingOff, "onForwardOff", eEvent::forwarding, R::none, R::forwardingOff},
}};

// Row i must hold the kind with value i + 1, because none takes 0 and has no row: makeCall, value
// 1, sits in row 0. A row left out at the end would be filled with zeros, thus kind none, and fail
// here as well.
constexpr bool inKindOrder() {
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (static_cast<std::size_t>(requests[i].kind) != i + 1) return false;
    // Ties the table's size to the last kind, 17. A kind added after generateDigits has to be
    // named here in its place, along with a new row and a larger array.
    return requests.size() == static_cast<std::size_t>(R::generateDigits);
}
// Stops the build when rows and kinds disagree; otherwise wordsOf would return the row of another
// request.
static_assert(inKindOrder());

} // namespace

std::span<const st_PhoneRequestWords> phoneRequestTable() { return requests; }

const st_PhoneRequestWords* wordsOf(ePhoneRequest kind) {
    // Without this, none would give the index 0 - 1, which wraps around to far outside the table.
    if (kind == R::none) return nullptr;
    // Direct indexing: retrieveCall, value 6, is row 5. The kind must be one of the enumeration's
    // values, as the index is not checked.
    return &requests[static_cast<std::size_t>(kind) - 1];
}

std::span<const st_PhoneRequestWords> simpleRequestTable() {
    // The value of retrieveCall serves as the count: the kinds 1 to 6 are the first six rows.
    return phoneRequestTable().first(static_cast<std::size_t>(R::retrieveCall));
}

// A range test, so the six requests must stay together in the enumeration, with makeCall first and
// retrieveCall last.
bool isSimpleRequest(ePhoneRequest kind) { return kind >= R::makeCall && kind <= R::retrieveCall; }

// The six rows have a command each, so one match settles the kind. The command word of a further
// service is not searched for and gives none.
ePhoneRequest simpleRequestNamed(std::string_view command) {
    for (const st_PhoneRequestWords& request : simpleRequestTable())
        if (stli::commandWord(request.command) == command) return request.kind;
    return R::none;
}

const st_PhoneActionWords* actionNamed(std::string_view word) {
    for (const st_PhoneActionWords& action : actions)
        if (action.word == word) return &action;
    // Reached for words without a row, so the caller has to test for null before using the result.
    return nullptr;
}

} // namespace telvina
