#include "PhoneEvents.h"

#include "StliEvents.h"

#include <cstring>
#include <strings.h>

namespace {

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

} // namespace

st_PhoneEvent phoneEventOf(const st_Notification& n, const st_TransferFacts& before) {
    using stli::eEvent;
    using stli::eField;
    st_PhoneEvent event{"", notifyNone, before};
    const std::string& action = n.action;
    if (action == "onIncomingCall") {
        event.line = stli::eventLine(eEvent::delivered, {{eField::device, n.extension},
                                                         {eField::calledDevice, n.local},
                                                         {eField::callingDevice, n.remote},
                                                         {eField::alertingDevice, n.local}});
    } else if (action == "onCalling") {
        event.confirms = notifyMakeCall;
        event.line = stli::eventLine(eEvent::delivered, {{eField::device, n.extension},
                                                         {eField::calledDevice, n.remote},
                                                         {eField::callingDevice, n.local},
                                                         {eField::alertingDevice, n.remote}});
    } else if (action == "onAnswerCall") {
        event.confirms = notifyAnswerCall;
        event.line = stli::eventLine(eEvent::established, {{eField::device, n.extension},
                                                           {eField::answeringDevice, n.local},
                                                           {eField::callingDevice, n.remote},
                                                           {eField::calledDevice, n.local}});
    } else if (action == "onHangUp") {
        event.confirms = notifyClearConnection;
        event.line = stli::eventLine(eEvent::connectionCleared,
                                     {{eField::device, n.extension}, {eField::releasingDevice, n.local}});
    } else if (action == "onTransferCall") {
        event.confirms = notifyMakeCall;
        event.line = stli::eventLine(eEvent::transferred,
                                     {{eField::device, n.extension},
                                      {eField::transferringDevice, n.local},
                                      {eField::transferredDevice, n.remote},
                                      {eField::parties, stli::partyList({n.remote, before.transferTarget})}});
        event.after.held = false;
    } else if (action == "onHoldCall") {
        // With a call already on hold this hold is the phone's own step of the transfer under way
        // (the consultation call held as the two are joined): the number dialled for it stays.
        if (!before.held) event.after.transferTarget.clear();
        event.confirms = notifyHoldCall;
        event.after.held = true;
        event.line = stli::eventLine(eEvent::held, {{eField::device, n.extension}, {eField::heldDevice, n.local}});
    } else if (action == "onRetrieveCall") {
        event.confirms = notifyRetrieveCall;
        event.after.held = false;
        event.line =
            stli::eventLine(eEvent::retrieved, {{eField::device, n.extension}, {eField::retrievingDevice, n.local}});
    } else {
        event.line = stli::rawEventLine(action, {{eField::device, n.extension},
                                                 {eField::calledDevice, n.local},
                                                 {eField::callingDevice, n.remote},
                                                 {eField::alertingDevice, n.local}});
    }
    return event;
}

std::string removeSipAddress(const std::string& value) {
    std::string party = value;
    for (const char* scheme : {"sip:", "sips:", "tel:"})
        if (startsWithNoCase(party, scheme)) {
            party.erase(0, std::strlen(scheme));
            break;
        }
    const size_t at = party.find('@');
    return at != std::string::npos && at >= 1 ? party.substr(0, at) : party;
}
