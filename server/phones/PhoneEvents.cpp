#include "PhoneEvents.h"

#include "StliEvents.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

} // namespace

namespace {

using stli::eEvent;
using stli::eField;

// What a service request asked, when one of kind waits.
const st_PendingService* pendingOf(const st_ServiceContext& service, notifyEnum kind) {
    return service.pending && service.pending->kind == kind ? &*service.pending : nullptr;
}

void incomingCall(const st_Notification& n, const st_ServiceContext&, st_PhoneEvent& event) {
    event.line = stli::eventLine(eEvent::delivered, {{eField::device, n.extension},
                                                     {eField::calledDevice, n.local},
                                                     {eField::callingDevice, n.remote},
                                                     {eField::alertingDevice, n.local}});
}

void calling(const st_Notification& n, const st_ServiceContext&, st_PhoneEvent& event) {
    event.confirms = notifyMakeCall;
    // A call dialled while another is held is the consultation call.
    if (event.after.held) event.confirmsService = notifyConsultationCall;
    event.line = stli::eventLine(eEvent::delivered, {{eField::device, n.extension},
                                                     {eField::calledDevice, n.remote},
                                                     {eField::callingDevice, n.local},
                                                     {eField::alertingDevice, n.remote}});
}

void answerCall(const st_Notification& n, const st_ServiceContext&, st_PhoneEvent& event) {
    event.confirms = notifyAnswerCall;
    event.line = stli::eventLine(eEvent::established, {{eField::device, n.extension},
                                                       {eField::answeringDevice, n.local},
                                                       {eField::callingDevice, n.remote},
                                                       {eField::calledDevice, n.local}});
}

void hangUp(const st_Notification& n, const st_ServiceContext&, st_PhoneEvent& event) {
    event.confirms = notifyClearConnection;
    event.line =
        stli::eventLine(eEvent::connectionCleared, {{eField::device, n.extension}, {eField::releasingDevice, n.local}});
}

void transferCall(const st_Notification& n, const st_ServiceContext& service, st_PhoneEvent& event) {
    event.confirms = notifyMakeCall;
    event.confirmsService = notifySingleStepTransfer;
    // A single-step transfer names its target itself.
    const st_PendingService* transfer = pendingOf(service, notifySingleStepTransfer);
    const std::string& target = transfer != nullptr ? transfer->number : event.after.transferTarget;
    event.line = stli::eventLine(eEvent::transferred, {{eField::device, n.extension},
                                                       {eField::transferringDevice, n.local},
                                                       {eField::transferredDevice, n.remote},
                                                       {eField::parties, stli::partyList({n.remote, target})}});
    event.after.held = false;
}

void holdCall(const st_Notification& n, const st_ServiceContext&, st_PhoneEvent& event) {
    // With a call already on hold this hold is the phone's own step of the transfer under way
    // (the consultation call held as the two are joined): the number dialled for it stays.
    if (!event.after.held) event.after.transferTarget.clear();
    event.confirms = notifyHoldCall;
    event.confirmsService = notifyAlternateCall;
    event.after.held = true;
    event.line = stli::eventLine(eEvent::held, {{eField::device, n.extension}, {eField::heldDevice, n.local}});
}

void retrieveCall(const st_Notification& n, const st_ServiceContext&, st_PhoneEvent& event) {
    event.confirms = notifyRetrieveCall;
    event.confirmsService = notifyReconnectCall;
    event.after.held = false;
    event.line =
        stli::eventLine(eEvent::retrieved, {{eField::device, n.extension}, {eField::retrievingDevice, n.local}});
}

// The parties of the conference: the device's calls, and the report's party where it is none of them.
void conference(const st_Notification& n, const st_ServiceContext& service, st_PhoneEvent& event) {
    event.confirmsService = notifyConferenceCall;
    std::vector<std::string> parties = service.parties;
    if (!n.remote.empty() && std::find(parties.begin(), parties.end(), n.remote) == parties.end())
        parties.push_back(n.remote);
    event.after.held = false;
    const std::string list = stli::partyList(parties);
    event.line = stli::eventLine(
        eEvent::conferenced,
        {{eField::device, n.extension}, {eField::conferencingDevice, n.local}, {eField::parties, list}});
}

// Where the call went: the number the waiting DeflectCall gave, or the report's party.
void deflect(const st_Notification& n, const st_ServiceContext& service, st_PhoneEvent& event) {
    event.confirmsService = notifyDeflectCall;
    const st_PendingService* asked = pendingOf(service, notifyDeflectCall);
    event.line = stli::eventLine(eEvent::diverted, {{eField::device, n.extension},
                                                    {eField::divertingDevice, n.local},
                                                    {eField::newDestination, asked ? asked->number : n.remote}});
}

void doNotDisturb(const st_Notification& n, bool on, st_PhoneEvent& event) {
    event.confirmsService = on ? notifyDoNotDisturbOn : notifyDoNotDisturbOff;
    event.doNotDisturb = on;
    event.line = stli::eventLine(eEvent::doNotDisturb,
                                 {{eField::device, n.extension}, {eField::featureState, on ? "on" : "off"}});
}

void doNotDisturbOn(const st_Notification& n, const st_ServiceContext&, st_PhoneEvent& event) {
    doNotDisturb(n, true, event);
}

void doNotDisturbOff(const st_Notification& n, const st_ServiceContext&, st_PhoneEvent& event) {
    doNotDisturb(n, false, event);
}

// The type and number come from the waiting SetForwarding; a forwarding the phone set of itself
// has an unknown type and the report's party as its number.
void forwarding(const st_Notification& n, const st_ServiceContext& service, bool on, st_PhoneEvent& event) {
    event.confirmsService = on ? notifyForwardingOn : notifyForwardingOff;
    const st_PendingService* asked = pendingOf(service, event.confirmsService);
    const std::string destination = on ? (asked ? asked->number : n.remote) : "off";
    event.line =
        stli::eventLine(eEvent::forwarding, {{eField::device, n.extension},
                                             {eField::forwardingType, asked ? asked->forwardingType : "unknown"},
                                             {eField::newDestination, destination}});
}

void forwardingOn(const st_Notification& n, const st_ServiceContext& service, st_PhoneEvent& event) {
    forwarding(n, service, true, event);
}

void forwardingOff(const st_Notification& n, const st_ServiceContext& service, st_PhoneEvent& event) {
    forwarding(n, service, false, event);
}

using EventMaker = void (*)(const st_Notification&, const st_ServiceContext&, st_PhoneEvent&);

struct st_ActionRow {
    std::string_view action;
    EventMaker make;
};

// The actions with a line of their own; the names are compared exactly, with case.
constexpr st_ActionRow actionRows[] = {
    {"onIncomingCall", incomingCall}, {"onCalling", calling},
    {"onAnswerCall", answerCall},     {"onHangUp", hangUp},
    {"onTransferCall", transferCall}, {"onHoldCall", holdCall},
    {"onRetrieveCall", retrieveCall}, {"onConference", conference},
    {"onDeflect", deflect},           {"onDndOn", doNotDisturbOn},
    {"onDndOff", doNotDisturbOff},    {"onForwardOn", forwardingOn},
    {"onForwardOff", forwardingOff},
};

} // namespace

st_PhoneEvent phoneEventOf(const st_Notification& n, const st_TransferFacts& before, const st_ServiceContext& service) {
    st_PhoneEvent event{"", notifyNone, notifyNone, before, std::nullopt};
    for (const st_ActionRow& row : actionRows)
        if (row.action == n.action) {
            row.make(n, service, event);
            return event;
        }
    event.line = stli::rawEventLine(n.action, {{eField::device, n.extension},
                                               {eField::calledDevice, n.local},
                                               {eField::callingDevice, n.remote},
                                               {eField::alertingDevice, n.local}});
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
