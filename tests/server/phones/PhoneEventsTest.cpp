// A notification as its event line: the line, the request it confirms and the transfer facts it
// changes; the parties without their SIP address; the DeviceInformation line after it.
#include "PhoneEvents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvina {

namespace {

// Feeds literal phone reports to phoneEventOf and compares the returned event with exact expected
// values, then checks removeSipAddress and eventTextsOf directly. The first table runs without a
// service context and checks the line, the confirmed request and the facts afterwards; the second
// supplies a context and checks the line and the confirmed service. Rows carry their own facts
// from before the report, so nothing passes from one row to the next and their order is free.
struct st_EventCase {
    const char* name;
    st_Notification notification;
    // Whether a call is held, then the target dialled meanwhile. With {true, "777"} a transfer
    // report for 555 gives "{555, 777}"; with {} the place after the comma stays empty.
    st_TransferFacts before;
    // Without a line end: eventTextsOf is what appends "\r\n".
    std::string line;
    // A transfer report confirms makeCall here, not transferCall. An incoming call and a raw event
    // confirm nothing.
    ePhoneRequest confirms;
    // Ending a hold clears only the flag: {true, "777"} becomes {false, "777"}. The old target
    // goes with the next first hold, which turns {false, "777"} into {true, ""}; a hold while one
    // is already held keeps it.
    st_TransferFacts after;
};

// One row per action, and the rows where the facts before the report change what it does.
const std::vector<st_EventCase> eventCases = {
    {"incoming",
     {"onIncomingCall", "201", "201", "555"},
     {},
     "Delivered 201 newCall 201 555 201 \"\"",
     ePhoneRequest::none,
     {}},
    {"calling",
     {"onCalling", "201", "201", "555"},
     {},
     "Delivered 201 newCall 555 201 555 \"\"",
     ePhoneRequest::makeCall,
     {}},
    {"answer",
     {"onAnswerCall", "201", "201", "555"},
     {},
     "Established 201 newCall 201 555 201 \"\"",
     ePhoneRequest::answerCall,
     {}},
    {"hang-up",
     {"onHangUp", "201", "201", "555"},
     {},
     "ConnectionCleared 201 normalClearing 201 {}",
     ePhoneRequest::clearConnection,
     {}},
    {"transfer names the dialled target and ends the hold",
     {"onTransferCall", "201", "201", "555"},
     {true, "777"},
     "Transferred 201 noCause 201 555 {555, 777}",
     ePhoneRequest::makeCall,
     {false, "777"}},
    {"transfer without a target",
     {"onTransferCall", "201", "201", "555"},
     {},
     "Transferred 201 noCause 201 555 {555, }",
     ePhoneRequest::makeCall,
     {}},
    {"first hold forgets an old target",
     {"onHoldCall", "201", "201", "555"},
     {false, "777"},
     "Held 201 noCause 201",
     ePhoneRequest::holdCall,
     {true, ""}},
    {"hold during a transfer keeps its target",
     {"onHoldCall", "201", "201", "555"},
     {true, "777"},
     "Held 201 noCause 201",
     ePhoneRequest::holdCall,
     {true, "777"}},
    {"retrieve",
     {"onRetrieveCall", "201", "201", "555"},
     {true, "777"},
     "Retrieved 201 noCause 201",
     ePhoneRequest::retrieveCall,
     {false, "777"}},
    {"other action is a raw event",
     {"onDND", "201", "201", "555"},
     {true, "777"},
     "onDND 201 rawEvent 201 555 201 \"\"",
     ePhoneRequest::none,
     {true, "777"}},
    {"names match with case",
     {"onholdcall", "201", "201", ""},
     {},
     "onholdcall 201 rawEvent 201  201 \"\"",
     ePhoneRequest::none,
     {}},
};

struct st_ServiceEventCase {
    const char* name;
    st_Notification notification;
    st_TransferFacts before;
    // The waiting request, if there is one, then the parties of the known calls. In the conference
    // row 301 is both a known call and the reported party, yet the line lists it once: {300, 301}.
    st_ServiceContext service;
    std::string line;
    // Separate from confirms, as one report can stand for either kind: onHoldCall confirms
    // holdCall in the first table, and with a call already held it confirms alternateCall here.
    ePhoneRequest confirmsService;
};

// Used by two rows to show that the waiting request must match the report. onForwardOn takes its
// values and gives "busy 500"; onForwardOff does not match, so its line says "unknown off" and
// takes neither 500 nor busy.
const st_PendingService forwardingBusy{ePhoneRequest::forwardingOn, "500", "busy"};

// The service reports: their lines take the values of the request that waits for them, and what
// the report says where none waits.
const std::vector<st_ServiceEventCase> serviceEventCases = {
    {"consultation call dialled beside a held one",
     {"onCalling", "201", "201", "300"},
     {true, ""},
     {},
     "Delivered 201 newCall 300 201 300 \"\"",
     ePhoneRequest::consultationCall},
    {"hold that alternates",
     {"onHoldCall", "201", "201", "300"},
     {true, ""},
     {},
     "Held 201 noCause 201",
     ePhoneRequest::alternateCall},
    {"conference of the known calls and the reported party",
     {"onConference", "201", "201", "301"},
     {true, ""},
     {std::nullopt, {"300", "301"}},
     "Conferenced 201 noCause 201 {300, 301}",
     ePhoneRequest::conferenceCall},
    {"single-step transfer names its own target",
     {"onTransferCall", "201", "201", "555"},
     {false, "777"},
     {st_PendingService{ePhoneRequest::singleStepTransfer, "302", ""}, {}},
     "Transferred 201 noCause 201 555 {555, 302}",
     ePhoneRequest::singleStepTransfer},
    {"deflection to the number asked",
     {"onDeflect", "201", "201", "555"},
     {},
     {st_PendingService{ePhoneRequest::deflectCall, "400", ""}, {}},
     "Diverted 201 redirected 201 400",
     ePhoneRequest::deflectCall},
    {"deflection the phone made itself",
     {"onDeflect", "201", "201", "401"},
     {},
     {},
     "Diverted 201 redirected 201 401",
     ePhoneRequest::deflectCall},
    {"do-not-disturb carries the extension",
     {"onDndOn", "201", "201", "201"},
     {},
     {},
     "DoNotDisturb 201 on",
     ePhoneRequest::doNotDisturbOn},
    {"forwarding as asked",
     {"onForwardOn", "201", "201", ""},
     {},
     {forwardingBusy, {}},
     "Forwarding 201 busy 500",
     ePhoneRequest::forwardingOn},
    {"forwarding ended as asked",
     {"onForwardOff", "201", "201", ""},
     {},
     {st_PendingService{ePhoneRequest::forwardingOff, "", "noAnswer"}, {}},
     "Forwarding 201 noAnswer off",
     ePhoneRequest::forwardingOff},
    {"forwarding the phone set itself, while another forwarding waits",
     {"onForwardOff", "201", "201", "600"},
     {},
     {forwardingBusy, {}},
     "Forwarding 201 unknown off",
     ePhoneRequest::forwardingOff},
    {"forwarding the phone set itself",
     {"onForwardOn", "201", "201", "600"},
     {},
     {},
     "Forwarding 201 unknown 600",
     ePhoneRequest::forwardingOn},
};

// Passes the service context as third argument. The checks after the loop cover results that the
// table has no column or row for.
TEST(PhoneEvent, ServiceReportsTakeTheValuesOfTheRequestTheyConfirm) {
    for (const st_ServiceEventCase& c : serviceEventCases) {
        const st_PhoneEvent event = phoneEventOf(c.notification, c.before, c.service);
        EXPECT_EQ(event.line, c.line) << c.name;
        EXPECT_EQ(event.confirmsService, c.confirmsService) << c.name;
    }
    // The counterpart of the table's first row: the same report with {true, ""} confirms
    // consultationCall, so the held flag alone decides.
    EXPECT_EQ(phoneEventOf({"onCalling", "201", "201", "300"}, {}).confirmsService, ePhoneRequest::none)
        << "a call with none held is no consultation";
    // No row reports onDndOff, and neither loop compares doNotDisturb.
    EXPECT_EQ(phoneEventOf({"onDndOff", "201", "201", ""}, {}).doNotDisturb, false);
    // A conference ends the hold, as a transfer does. The service table has no column for the
    // facts afterwards, so this is checked here.
    EXPECT_EQ(phoneEventOf({"onConference", "201", "201", "301"}, {true, ""}).after.held, false);
}

// Leaves out the service context, so these results hold where no service request waits.
TEST(PhoneEvent, EachActionGivesItsLineConfirmationAndFacts) {
    for (const st_EventCase& c : eventCases) {
        const st_PhoneEvent event = phoneEventOf(c.notification, c.before);
        EXPECT_EQ(event.line, c.line) << c.name;
        EXPECT_EQ(event.confirms, c.confirms) << c.name;
        EXPECT_EQ(event.after, c.after) << c.name;
    }
}

// A leading sip:, sips: or tel: goes first, in whatever case, then the text from the first @ on.
// An @ at the very start is no cut, so "sip:@host" gives "@host" and not an empty party. An
// unknown scheme stays: "sipx:555@host" becomes "sipx:555".
TEST(Party, ReducedToItsUserPart) {
    const std::pair<std::string, std::string> cases[] = {
        {"201", "201"},
        {"201@10.0.0.5", "201"},
        {"@10.0.0.5", "@10.0.0.5"},
        {"a@b@c", "a"},
        {"sip:555@pbx.example", "555"},
        {"SIPS:555@pbx.example", "555"},
        {"Tel:+4930123", "+4930123"},
        {"sip:@host", "@host"},
        {"sipx:555@host", "sipx:555"},
        {"", ""},
    };
    for (const auto& [value, party] : cases) EXPECT_EQ(removeSipAddress(value), party) << value;
}

// The event's first word has to match as a whole: "Delivered" gets the extra line, "DeliveredX"
// does not, and neither does "Established".
TEST(DeviceInformation, FollowsTheLinesThatTakeItForAPhone) {
    // The number and kind printed in the extra line, as "3 (yealink)".
    const cPhoneDirectory::st_EventCount third{3, "yealink"};
    struct st_Case {
        std::string line;
        std::optional<cPhoneDirectory::st_EventCount> count;
        // Both lines in one text, each with its line end; empty where no DeviceInformation line
        // belongs to the event.
        std::string withDeviceInformation;
    };
    const st_Case cases[] = {
        {"Delivered 201 newCall 201 555 201 \"\"", third,
         "Delivered 201 newCall 201 555 201 \"\"\r\nDeviceInformation 201 3 (yealink)\r\n"},
        {"ConnectionCleared 201 normalClearing 201 {}", third,
         "ConnectionCleared 201 normalClearing 201 {}\r\nDeviceInformation 201 3 (yealink)\r\n"},
        {"Established 201 newCall 201 555 201 \"\"", third, ""},
        {"Delivered 999 newCall 1 2 1 \"\"", std::nullopt, ""}, // not a phone: no number, no kind
        {"DeliveredX 201 rawEvent 1 2 1 \"\"", third, ""},
    };
    for (const st_Case& c : cases) {
        // Cuts the extension out of the line: in "Delivered 201 ..." the blank is at 9, so three
        // characters from 10 give "201". A new row therefore needs a three-character extension.
        const st_EventTexts texts = eventTextsOf(c.line.substr(c.line.find(' ') + 1, 3), c.line, c.count);
        // The plain text is the line with its end in every row, with or without a count.
        EXPECT_EQ(texts.plain, c.line + "\r\n");
        EXPECT_EQ(texts.withDeviceInformation, c.withDeviceInformation) << c.line;
    }
}

} // namespace

} // namespace telvina
