// The phones' own words, which are those of their definition files and their HTTP reports, not
// STLI's: the requests that a definition names, each with the STLI command that a client sends for
// it, and the actions of the phones' reports, each with the STLI event that it becomes and the
// requests that it confirms.
//
// Constant data and pure functions: any thread.
#pragma once

#include "StliEvents.h"
#include "StliWords.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace telvina {

// A request that a definition may hold: the six requests, then the further services
// (PhoneServices.h).
enum class ePhoneRequest : uint8_t {
    none, // no call-control request: the auto-configuration of monitoring, the phone check
    makeCall,
    answerCall,
    clearConnection,
    transferCall,
    holdCall,
    retrieveCall,
    consultationCall,
    alternateCall,
    reconnectCall,
    conferenceCall,
    singleStepTransfer,
    deflectCall,
    doNotDisturbOn,
    doNotDisturbOff,
    forwardingOn,
    forwardingOff,
    generateDigits
};

// The placeholders of a request's resource for the values that the client's command gives.
inline constexpr std::string_view destinationPlaceholder = "$destinationNumber";
inline constexpr std::string_view digitsPlaceholder = "$digits";
// What the definition writes for the forwarding type asked (st_HttpRequestOptions::forwardingTypes).
inline constexpr std::string_view forwardingTypePlaceholder = "$forwardingType";

struct st_PhoneRequestWords {
    ePhoneRequest kind;
    std::string_view definitionKey; // the request's key in a definition file
    stli::eCommand command;         // the STLI command that sends it, which its reply names
    // What the report that confirms it records: the request itself, but the hold that a phone
    // reports for a transfer; none for digits, which the phone's HTTP answer confirms.
    ePhoneRequest confirmedBy;
    // The placeholder that the request's resource must hold for the value the command gives;
    // empty when the command gives none.
    std::string_view placeholder;
};

// Every request but none, in kind order.
std::span<const st_PhoneRequestWords> phoneRequestTable();
// The six requests, in kind order.
std::span<const st_PhoneRequestWords> simpleRequestTable();
// The row of kind; null for none.
const st_PhoneRequestWords* wordsOf(ePhoneRequest kind);
// True for the six requests, which the first report that records a value confirms.
bool isSimpleRequest(ePhoneRequest kind);
// The one of the six requests that a command word names, compared exactly; none for any other word.
ePhoneRequest simpleRequestNamed(std::string_view command);

// The actions of the reports that have an event line of their own; any other action becomes a raw
// event under its own name.
enum class ePhoneAction : uint8_t {
    incomingCall,
    calling,
    answerCall,
    hangUp,
    transferCall,
    holdCall,
    retrieveCall,
    conference,
    deflect,
    doNotDisturbOn,
    doNotDisturbOff,
    forwardingOn,
    forwardingOff
};

struct st_PhoneActionWords {
    ePhoneAction action;
    std::string_view word; // the report's action, compared exactly, with case
    stli::eEvent event;    // the event line that the report becomes
    // What it records for a waiting one of the six requests; none when it confirms none of them.
    ePhoneRequest confirms;
    // The service request that it confirms, when one of that kind waits; none when it confirms none.
    ePhoneRequest confirmsService;
};

// The row of the action that a report names; null for any other action.
const st_PhoneActionWords* actionNamed(std::string_view word);

} // namespace telvina
