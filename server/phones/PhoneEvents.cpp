/*
 * Turns a phone's notification into an event line, together with the hold and transfer facts after
 * it, the do-not-disturb state and the requests it confirms. phoneEventOf looks up the action
 * word, fills in what its row confirms and calls the maker at the action's place in the table; an
 * unknown word gives a raw line. Where a fitting service request waits, makers take numbers from
 * it rather than from the notification. Nothing is stored here: the facts come in as before and
 * leave in the returned event, so they reach a later call only if the caller passes them in.
 */
#include "PhoneEvents.h"

#include "StliEvents.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>
#include <strings.h>

namespace telvina {

namespace {

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

} // namespace

namespace {

using stli::eEvent;
using stli::eField;
using R = ePhoneRequest;

// What a service request asked, when one of kind waits.
const st_PendingService* pendingOf(const st_ServiceContext& service, ePhoneRequest kind) {
    // The pointer leads into the caller's service context and must not outlive it. Null means that
    // nothing waits or that the waiting request is of another kind.
    return service.pending && service.pending->kind == kind ? &*service.pending : nullptr;
}

// Each maker writes the line of its action's event (line) and changes the facts that the report
// changes; event comes with what the action's row confirms.

void incomingCall(const st_Notification& n, const st_ServiceContext&, eEvent line, st_PhoneEvent& event) {
    // On an incoming call the local party is both the called and the alerting one, and the remote
    // party is the caller.
    event.line = stli::eventLine(line, {{eField::device, n.extension},
                                        {eField::calledDevice, n.local},
                                        {eField::callingDevice, n.remote},
                                        {eField::alertingDevice, n.local}});
}

void calling(const st_Notification& n, const st_ServiceContext&, eEvent line, st_PhoneEvent& event) {
    // Only a call dialled while another is held is the consultation call.
    if (!event.after.held) event.confirmsService = R::none;
    // The roles are those of incomingCall turned round: the remote party is called and alerting.
    // No fact changes here, so a call on hold stays recorded as held.
    event.line = stli::eventLine(line, {{eField::device, n.extension},
                                        {eField::calledDevice, n.remote},
                                        {eField::callingDevice, n.local},
                                        {eField::alertingDevice, n.remote}});
}

void answerCall(const st_Notification& n, const st_ServiceContext&, eEvent line, st_PhoneEvent& event) {
    event.line = stli::eventLine(line, {{eField::device, n.extension},
                                        {eField::answeringDevice, n.local},
                                        {eField::callingDevice, n.remote},
                                        {eField::calledDevice, n.local}});
}

// Leaves the transfer facts alone: when a second call ends, the first is still recorded as held.
void hangUp(const st_Notification& n, const st_ServiceContext&, eEvent line, st_PhoneEvent& event) {
    event.line = stli::eventLine(line, {{eField::device, n.extension}, {eField::releasingDevice, n.local}});
}

void transferCall(const st_Notification& n, const st_ServiceContext& service, eEvent line, st_PhoneEvent& event) {
    // A single-step transfer names its target itself.
    const st_PendingService* transfer = pendingOf(service, R::singleStepTransfer);
    // Without a waiting single-step transfer, the target is the number in the facts that came in.
    // The makers only read or clear that number, they never set it.
    const std::string& target = transfer != nullptr ? transfer->number : event.after.transferTarget;
    event.line = stli::eventLine(line, {{eField::device, n.extension},
                                        {eField::transferringDevice, n.local},
                                        {eField::transferredDevice, n.remote},
                                        {eField::parties, stli::partyList({n.remote, target})}});
    // transferTarget keeps its old number here; the next hold that starts with nothing held clears
    // it.
    event.after.held = false;
}

void holdCall(const st_Notification& n, const st_ServiceContext&, eEvent line, st_PhoneEvent& event) {
    // With a call already on hold this hold is the phone's own step of the transfer under way
    // (the consultation call held as the two are joined): the number dialled for it stays.
    if (!event.after.held) event.after.transferTarget.clear();
    // Set after the test above, which must see the state before this report. In the order hold,
    // dial, hold, the first hold clears the target and the second finds held true and keeps it.
    event.after.held = true;
    event.line = stli::eventLine(line, {{eField::device, n.extension}, {eField::heldDevice, n.local}});
}

void retrieveCall(const st_Notification& n, const st_ServiceContext&, eEvent line, st_PhoneEvent& event) {
    // Only the hold ends; transferTarget is left as it is.
    event.after.held = false;
    event.line = stli::eventLine(line, {{eField::device, n.extension}, {eField::retrievingDevice, n.local}});
}

// The parties of the conference: the device's calls, and the report's party where it is none of them.
void conference(const st_Notification& n, const st_ServiceContext& service, eEvent line, st_PhoneEvent& event) {
    // A copy, since the context is read-only and the list may grow. With parties 201 and 305, a
    // remote party 305 adds nothing, while 410 makes a third; an empty one is skipped.
    std::vector<std::string> parties = service.parties;
    if (!n.remote.empty() && std::find(parties.begin(), parties.end(), n.remote) == parties.end())
        parties.push_back(n.remote);
    event.after.held = false;
    const std::string list = stli::partyList(parties);
    event.line = stli::eventLine(
        line, {{eField::device, n.extension}, {eField::conferencingDevice, n.local}, {eField::parties, list}});
}

// Where the call went: the number the waiting DeflectCall gave, or the report's party.
void deflect(const st_Notification& n, const st_ServiceContext& service, eEvent line, st_PhoneEvent& event) {
    const st_PendingService* asked = pendingOf(service, R::deflectCall);
    event.line = stli::eventLine(line, {{eField::device, n.extension},
                                        {eField::divertingDevice, n.local},
                                        {eField::newDestination, asked ? asked->number : n.remote}});
}

void doNotDisturb(const st_Notification& n, bool on, eEvent line, st_PhoneEvent& event) {
    // Only the two do-not-disturb actions set this. For every other action it stays unset, which
    // tells "no change" from "off".
    event.doNotDisturb = on;
    event.line = stli::eventLine(line, {{eField::device, n.extension}, {eField::featureState, on ? "on" : "off"}});
}

void doNotDisturbOn(const st_Notification& n, const st_ServiceContext&, eEvent line, st_PhoneEvent& event) {
    doNotDisturb(n, true, line, event);
}

void doNotDisturbOff(const st_Notification& n, const st_ServiceContext&, eEvent line, st_PhoneEvent& event) {
    doNotDisturb(n, false, line, event);
}

// The type and number come from the waiting SetForwarding; a forwarding the phone set of itself
// has an unknown type and the report's party as its number.
void forwarding(const st_Notification& n, const st_ServiceContext& service, bool on, eEvent line,
                st_PhoneEvent& event) {
    // phoneEventOf has already put the row's request kind into confirmsService, so this one lookup
    // serves both switching on and switching off.
    const st_PendingService* asked = pendingOf(service, event.confirmsService);
    // With a waiting request for 205 and a report naming 310, switching on gives 205; without the
    // request it gives 310. Switching off gives "off" in either case.
    const std::string destination = on ? (asked ? asked->number : n.remote) : "off";
    event.line = stli::eventLine(line, {{eField::device, n.extension},
                                        {eField::forwardingType, asked ? asked->forwardingType : "unknown"},
                                        {eField::newDestination, destination}});
}

void forwardingOn(const st_Notification& n, const st_ServiceContext& service, eEvent line, st_PhoneEvent& event) {
    forwarding(n, service, true, line, event);
}

void forwardingOff(const st_Notification& n, const st_ServiceContext& service, eEvent line, st_PhoneEvent& event) {
    forwarding(n, service, false, line, event);
}

using EventMaker = void (*)(const st_Notification&, const st_ServiceContext&, eEvent, st_PhoneEvent&);

// phoneEventOf finds a maker by its position alone. The action beside it is there so that
// inActionOrder can check that position while compiling.
struct st_Maker {
    ePhoneAction action;
    EventMaker make;
};

// In ePhoneAction order.
constexpr st_Maker makers[] = {
    {ePhoneAction::incomingCall, incomingCall},
    {ePhoneAction::calling, calling},
    {ePhoneAction::answerCall, answerCall},
    {ePhoneAction::hangUp, hangUp},
    {ePhoneAction::transferCall, transferCall},
    {ePhoneAction::holdCall, holdCall},
    {ePhoneAction::retrieveCall, retrieveCall},
    {ePhoneAction::conference, conference},
    {ePhoneAction::deflect, deflect},
    {ePhoneAction::doNotDisturbOn, doNotDisturbOn},
    {ePhoneAction::doNotDisturbOff, doNotDisturbOff},
    {ePhoneAction::forwardingOn, forwardingOn},
    {ePhoneAction::forwardingOff, forwardingOff},
};

// Checks that row i holds action i, so a swapped or missing row stops the build instead of calling
// the wrong maker.
constexpr bool inActionOrder() {
    for (std::size_t i = 0; i < std::size(makers); ++i)
        if (static_cast<std::size_t>(makers[i].action) != i) return false;
    // The loop alone would accept a table that ends too early. forwardingOff counts as the last
    // action here, so an action added after it must take its place in this line.
    return std::size(makers) == static_cast<std::size_t>(ePhoneAction::forwardingOff) + 1;
}
static_assert(inActionOrder());

} // namespace

st_PhoneEvent phoneEventOf(const st_Notification& n, const st_TransferFacts& before, const st_ServiceContext& service) {
    // The facts after the event start as a copy of those before it, so a maker touches only what
    // its report changes.
    st_PhoneEvent event{"", R::none, R::none, before, std::nullopt};
    if (const st_PhoneActionWords* words = actionNamed(n.action)) {
        event.confirms = words->confirms;
        // Both confirmations must be in place before the maker runs: calling may withdraw the
        // service one, and forwarding reads it.
        event.confirmsService = words->confirmsService;
        makers[static_cast<std::size_t>(words->action)].make(n, service, words->event, event);
        return event;
    }
    // An action word without a row confirms nothing and changes no facts. Its line names the
    // parties in the same roles as an incoming call.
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
            // Only one leading scheme goes, in upper or lower case: "SIP:201@host" becomes
            // "201@host" here and "201" below.
            party.erase(0, std::strlen(scheme));
            break;
        }
    const size_t at = party.find('@');
    // An @ at the very start has no user part before it, so "@host" is returned whole rather than
    // as an empty party. Text without an @ is also kept.
    return at != std::string::npos && at >= 1 ? party.substr(0, at) : party;
}

} // namespace telvina
