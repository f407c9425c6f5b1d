// Call events and raw-event patterns through the loaded plug-in, from event lines that a scripted
// STLI server sends: which script runs, with which parameter, in which order.
#include "PluginSession.h"

#include <gtest/gtest.h>

namespace telvina {

using namespace std::chrono_literals;
using shelltest::Lines;
using shelltest::PeerSession;

namespace {

// Counting the event name as token 0, token 3 is the called device, 4 the caller and 5 the device
// that the call is offered to. The line end belongs to each constant, since lines are handled only
// when complete.
const std::string kIncoming = "Delivered 201 newCall 201 555 201 \"\"\r\n";
const std::string kCalling = "Delivered 201 newCall 555 201 555 \"\"\r\n";
const std::string kAnswered = "Established 201 newCall 201 555 201 \"\"\r\n";
const std::string kCleared = "ConnectionCleared 201 normalClearing 201 {}\r\n";
// In this raw string \r is a backslash and an r, the way results show a return inside quotes. The
// fields are the device, then tokens 4, 3 and 5 of the line.
const char* const kRing = R"(Ring "201\r555\r201\r201")";

// Scripts for every call event of 201, for the three of 305 that only other servers send, and
// for the events of the call-control services (the deflect on 305, whose diversions run a script).
void setEveryEventScript(PeerSession& session) {
    // Some names are in odd case on purpose, since event names are matched without regard to case.
    const std::pair<const char*, const char*> scripts201[] = {
        {"onIncomingCall", "Ring"},    {"onAnswerCall", "Answered"},   {"onHangUp", "Hang Up"},
        {"onCalling", "Calling"},      {"onConference", "Conference"}, {"ONDONOTDISTURB", "Do Not Disturb"},
        {"onforwarding", "Forwarding"}};
    for (const auto& [event, script] : scripts201) EXPECT_EQ(session.setScript("201", event, script), "0") << event;
    // The script name is the event name without its leading "on" and closing "Call":
    // "onQueuedCall" has 12 characters, so 6 are taken from position 2, giving "Queued".
    for (const char* event : {"onQueuedCall", "onDivertedCall", "onFailedCall"})
        EXPECT_EQ(session.setScript("305", event, std::string(event).substr(2, std::string(event).size() - 6)), "0");
    EXPECT_EQ(session.setScript("305", "onDeflect", "Deflect"), "0");
}

TEST(CallEvents, EventLinesRunTheScriptOfTheirDeviceAndEvent) {
    struct st_Case {
        const char* name;
        std::string lines; // one chunk
        Lines scripts;
    };
    // An answer runs its script only while a call is known from an earlier Delivered line. An
    // Established, Initiated or ConnectionCleared line ends that state, which is why a second
    // Established runs nothing. Unlike the event names given to the plug-in, the names at the
    // start of a line must match in case. Queued, Diverted and Failed pass on the device followed
    // by all tokens after the event name, empty ones included, so "Queued 305  b" gives 305, 305,
    // an empty field and b.
    const st_Case cases[] = {
        {"incoming", kIncoming, {kRing}},
        {"incoming on the device in token 5",
         "Delivered 999 newCall 999 555 201\r\n",
         {R"(Ring "201\r555\r999\r201")"}},
        {"incoming without token 5 text", "Delivered 201 newCall 201 555 201\r\n", {kRing}},
        {"outgoing", kCalling, {R"(Calling "201\r555\r201")"}},
        {"answered after delivered, once",
         kIncoming + kAnswered + kAnswered,
         {kRing, R"(Answered "201\r555\r201\r201")"}},
        {"answered by the other party",
         kCalling + "Established 201 newCall 201 201 555 \"\"\r\n",
         {R"(Calling "201\r555\r201")", R"(Answered "201\r555\r201\r555")"}},
        {"answered without delivered", kAnswered, {}},
        {"answered after initiated", kIncoming + "Initiated 201\r\n" + kAnswered, {kRing}},
        {"cleared", kCleared, {R"(Hang Up "201\r")"}},
        {"cleared resets the call state", kIncoming + kCleared + kAnswered, {kRing, R"(Hang Up "201\r")"}},
        {"queued", "Queued 305 a b\r\n", {R"(Queued "305\r305\ra\rb")"}},
        {"diverted and failed",
         "Diverted 305 x\r\nFailed 305\r\n",
         {R"(Diverted "305\r305\rx")", R"(Failed "305\r305")"}},
        {"two spaces make an empty token", "Queued 305  b\r\n", {R"(Queued "305\r305\r\rb")"}},
        {"lines that fire nothing",
         "DeviceInformation 201 a b c d e\r\ndelivered 201 newCall 201 555 201 \"\"\r\nHeld 201 noCause 201\r\n"
         "Transferred 201 noCause 201 555 {555, 300}\r\nDelivered 201 newCall 201 555\r\nerror_ind SUCCESS MakeCall\r\n"
         "\r\n\r\n",
         {}},
        {"two lines in one chunk, in order", kIncoming + kCleared, {kRing, R"(Hang Up "201\r")"}},
        // The call-control services: the device and the line's fields, one per line; a line that
        // lacks a field runs nothing.
        {"conference", "Conferenced 201 noCause 201 {555, 303}\r\n", {R"(Conference "201\r201\r555\r303")"}},
        {"conference of one party", "Conferenced 201 noCause 201 {555}\r\n", {R"(Conference "201\r201\r555")"}},
        {"conference without its parties", "Conferenced 201 noCause 201\r\n", {}},
        {"deflect, also a diversion",
         "Diverted 305 redirected 305 304\r\n",
         {R"(Diverted "305\r305\rredirected\r305\r304")", R"(Deflect "305\r305\r304")"}},
        {"a diversion of another cause is no deflect",
         "Diverted 305 forwarded 305 304\r\n",
         {R"(Diverted "305\r305\rforwarded\r305\r304")"}},
        {"deflect without its number", "Diverted 305 redirected 305\r\n", {R"(Diverted "305\r305\rredirected\r305")"}},
        {"do not disturb on and off",
         "DoNotDisturb 201 on\r\nDoNotDisturb 201 off\r\n",
         {R"(Do Not Disturb "201\ron")", R"(Do Not Disturb "201\roff")"}},
        {"forwarding on and off",
         "Forwarding 201 busy 555\r\nForwarding 201 immediate off\r\n",
         {R"(Forwarding "201\rbusy\r555")", R"(Forwarding "201\rimmediate\roff")"}},
        {"forwarding without its number", "Forwarding 201 busy\r\n", {}},
        {"another device's events", "DoNotDisturb 202 on\r\nForwarding 202 busy 555\r\n", {}},
        {"lower case names fire nothing", "donotdisturb 201 on\r\nconferenced 201 noCause 201 {555}\r\n", {}},
    };
    for (const st_Case& c : cases) {
        // Each case needs its own session, because the call state left by one case would decide
        // whether the next one sees an answer.
        PeerSession session;
        setEveryEventScript(session);
        EXPECT_EQ(session.scriptsFor(c.lines), c.scripts) << c.name;
    }
}

// A deflected call is no longer offered to the device: a later Established line is not its answer.
TEST(CallEvents, DeflectEndsTheOfferedCall) {
    PeerSession session;
    setEveryEventScript(session);
    // 201 has no script for onDeflect here, only 305 has, so the offered call ends whether or not
    // a deflect script is set.
    EXPECT_EQ(session.scriptsFor(kIncoming + "Diverted 201 redirected 201 304\r\n" + kAnswered), Lines{kRing});
}

// The new kinds are numbered after the server events: 12 to 15.
TEST(CallEvents, ServiceEventsAreSetByNumberToo) {
    PeerSession session;
    // All four events get the same script, so the parameters alone show which event ran it.
    for (const char* event : {"12", "13", "14", "15"}) EXPECT_EQ(session.setScript("201", event, "Raw A"), "0");
    EXPECT_EQ(session.scriptsFor("Conferenced 201 noCause 201 {555, 303}\r\nDiverted 201 redirected 201 304\r\n"
                                 "DoNotDisturb 201 on\r\nForwarding 201 busy 555\r\n"),
              (Lines{R"(Raw A "201\r201\r555\r303")", R"(Raw A "201\r201\r304")", R"(Raw A "201\ron")",
                     R"(Raw A "201\rbusy\r555")"}));
    // Four events were set for 201, but the device is listed once.
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"monitoredDevices\")"), R"("201\r")");
}

TEST(CallEvents, LineSplitAcrossChunksIsHandledOnceAndWhole) {
    PeerSession session;
    setEveryEventScript(session);
    // The first 25 bytes are "Delivered 201 newCall 201", a cut between two tokens. Neither part
    // could run the script alone.
    ASSERT_TRUE(session.peer.push(kIncoming.substr(0, 25)));
    // Once the first part is in the log it has been read: the rest comes in a chunk of its own.
    ASSERT_TRUE(session.plugin.waitForResult("Phone_Get(\"log\")", kIncoming.substr(0, 25)));
    EXPECT_EQ(session.scriptsFor(kIncoming.substr(25)), Lines{kRing});
}

TEST(CallEvents, UnfinishedLineIsForgottenWhenTheConnectionEnds) {
    PeerSession session;
    setEveryEventScript(session);
    ASSERT_TRUE(session.peer.push(kIncoming.substr(0, 25)));
    ASSERT_TRUE(session.plugin.waitForResult("Phone_Get(\"log\")", kIncoming.substr(0, 25)));
    // The connection may be closed only after the wait above; otherwise the first part might not
    // have been read yet, and the test would pass without anything having been forgotten.
    session.peer.closeClient();
    // The end has to be noticed before connecting again, since the plug-in learns of it some time
    // after the server closes.
    ASSERT_TRUE(session.plugin.waitForResult("Phone_Get(\"serverStatus\")", "\"disconnected\""));
    ASSERT_EQ(session.connect(), "0");
    // If the first part were still held, this rest would complete it and run Ring.
    EXPECT_EQ(session.scriptsFor(kIncoming.substr(25)), Lines{});
    EXPECT_EQ(session.scriptsFor(kIncoming), Lines{kRing}); // scripts stay over a dropped connection
}

TEST(CallEvents, OverlongLineIsDroppedAndTheNextOneHandled) {
    PeerSession session;
    setEveryEventScript(session);
    // Its first six tokens are those of a normal incoming call, so a line that was merely cut
    // short would run Ring a second time. The single Ring expected comes from the line after it.
    const std::string overlong = "Delivered 201 newCall 201 555 201 " + std::string(70 * 1024, 'x');
    EXPECT_EQ(session.scriptsFor(overlong + "\r\n" + kIncoming), Lines{kRing});
}

TEST(CallEvents, ScriptsWaitForAnIdleCallThatMayRunThem) {
    PeerSession session;
    setEveryEventScript(session);
    session.pushAndSync(kIncoming + kAnswered + kCleared);
    // Idle calls of these two kinds run nothing but also lose nothing: the three scripts stay
    // queued and start, in the order of their lines, at the first idle call that allows it.
    EXPECT_EQ(session.plugin.idle(fmx::kIdleNoScripts), Lines{});
    EXPECT_EQ(session.plugin.idle(fmx::kIdleUnsafe), Lines{});
    EXPECT_EQ(session.plugin.idle(fmx::kIdleSemiSafe),
              (Lines{kRing, R"(Answered "201\r555\r201\r201")", R"(Hang Up "201\r")"}));
    // This kind may run scripts too, as the last check shows; it returns nothing here because the
    // queue was emptied by the call before.
    EXPECT_EQ(session.plugin.idle(fmx::kIdleSemiSafeScripts), Lines{});
    session.pushAndSync(kCleared);
    EXPECT_EQ(session.plugin.idle(fmx::kIdleSemiSafeScripts), Lines{R"(Hang Up "201\r")"});
}

TEST(CallEvents, FirstScriptOfADeviceAndEventRunsAndTheSameNameIsStoredOnce) {
    PeerSession session;
    // All four spellings mean the same event: names ignore case, and "01" is read as the number 1.
    // Together they leave one entry.
    for (const char* event : {"ONINCOMINGCALL", "1", "onincomingcall", "01"})
        EXPECT_EQ(session.setScript("201", event, "Ring"), "0") << event;
    // A second script for the same event is accepted with 0, yet only the one set first runs.
    EXPECT_EQ(session.setScript("201", "onIncomingCall", "Raw A"), "0");
    EXPECT_EQ(session.scriptsFor(kIncoming), Lines{kRing});
    const Lines sent = session.peer.lines();
    // Monitoring is requested from the server once for the device, not once for each script set.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "MonitorStart 201"), 1);
    // The second name runs once the first is gone.
    EXPECT_EQ(session.setScript("201", "onIncomingCall", ""), "0");
    EXPECT_EQ(session.setScript("201", "onIncomingCall", "Raw A"), "0");
    EXPECT_EQ(session.scriptsFor(kIncoming), Lines{R"(Raw A "201\r555\r201\r201")"});
}

TEST(CallEvents, RemovalByEventByDeviceAndOfEverything) {
    struct st_Case {
        const char* device;
        const char* event;
        Lines remaining;
    };
    // An event that is not recognised counts as no event, so "onSomething" removes all scripts of
    // 201, just as an empty event does. Without a device everything goes, even if an event is
    // named: "onHangUp" there also removes Ring and Queued. A device that has no scripts changes
    // nothing and still gives 0.
    const st_Case cases[] = {
        {"201", "onHangUp", {kRing, R"(Queued "305\r305")"}},
        {"201", "3", {kRing, R"(Queued "305\r305")"}},
        {"201", "", {R"(Queued "305\r305")"}},
        {"201", "onSomething", {R"(Queued "305\r305")"}},
        {"202", "", {kRing, R"(Hang Up "201\r")", R"(Queued "305\r305")"}},
        {"", "onHangUp", {}},
        {"", "", {}},
    };
    for (const st_Case& c : cases) {
        PeerSession session;
        setEveryEventScript(session);
        EXPECT_EQ(session.setScript(c.device, c.event, ""), "0") << c.device << "/" << c.event;
        // The three lines try one script each: Ring and Hang Up on 201, Queued on 305. Those still
        // set show up in this order.
        EXPECT_EQ(session.scriptsFor(kIncoming + kCleared + "Queued 305\r\n"), c.remaining)
            << c.device << "/" << c.event;
        EXPECT_EQ(session.plugin.calc("Phone_Get(\"monitoredDevices\")"), R"("201\r305\r")"); // still monitored
    }
}

TEST(CallEvents, DisconnectRemovesEventScriptsButPatternsStay) {
    PeerSession session;
    setEveryEventScript(session);
    // This pattern has to be set before disconnecting, as it is the one thing expected to survive.
    // A deliberate disconnect clears the event scripts and the monitored devices, while a
    // connection dropped by the server leaves the scripts in place.
    EXPECT_EQ(session.setRawScript("Delivered.*", "Raw A"), "0");
    EXPECT_EQ(session.plugin.calc("Phone_Disconnect"), "0");
    ASSERT_TRUE(session.plugin.waitForResult("Phone_Get(\"serverStatus\")", "\"disconnected\""));
    ASSERT_EQ(session.connect(), "0");
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"monitoredDevices\")"), R"("")");
    // The parameter is the whole line without its line end. Ring does not run, although the same
    // line would have started it before the disconnect.
    EXPECT_EQ(session.scriptsFor(kIncoming), Lines{R"(Raw A "Delivered 201 newCall 201 555 201 \"\"")"});
}

TEST(RawPatterns, MatchingPatternsRunInByteOrderBeforeTheLinesCallEvent) {
    PeerSession session;
    setEveryEventScript(session);
    // The patterns are set out of order on purpose: "D.*" sorts first, so Raw A starts before Raw
    // B. "Delivered" is accepted but covers only part of the line, so Raw C does not run. The call
    // event's own script comes after all the patterns.
    EXPECT_EQ(session.setRawScript("Delivered.*", "Raw B"), "0");
    EXPECT_EQ(session.setRawScript("D.*", "Raw A"), "0");
    EXPECT_EQ(session.setRawScript("Delivered", "Raw C"), "0");
    const std::string line = R"("Delivered 201 newCall 201 555 201 \"\"")";
    EXPECT_EQ(session.scriptsFor(kIncoming), (Lines{"Raw A " + line, "Raw B " + line, kRing}));
}

TEST(RawPatterns, RepliesAndEveryOtherLineAreOfferedToo) {
    PeerSession session;
    // This pattern is meant for the server's reply to the request that pushAndSync makes, which
    // shows that replies to the plug-in's own requests are matched as well.
    EXPECT_EQ(session.setRawScript("(?i)error_ind success sync", "Raw A"), "0");
    EXPECT_EQ(session.setRawScript("Held .*", "Raw B"), "0");
    session.pushAndSync("Held 201 noCause 201\r\n");
    // The request returns when its reply is stored, maybe before the reply has been dispatched.
    EXPECT_EQ(session.plugin.scriptsWithin(2),
              (Lines{R"(Raw B "Held 201 noCause 201")", R"(Raw A "error_ind SUCCESS Sync")"}));
}

TEST(RawPatterns, SettingReplacingAndRemoving) {
    struct st_Case {
        const char* pattern;
        const char* script;
        std::string result;
        Lines scripts; // for one Held line afterwards
    };
    const std::string held = R"("Held 201 x")";
    // The cases build on each other, so their order matters. After the third, two patterns carry
    // Raw B and both match the line, which is why it runs twice. The two refusals, -50 for an
    // invalid expression and 2420 for an unknown script, leave those entries as they were. An
    // empty script removes the given pattern, an empty pattern removes each entry of the given
    // script, and both empty clear the table.
    const st_Case cases[] = {
        {"Held.*", "Raw A", "0", {"Raw A " + held}},
        {"Held.*", "Raw B", "0", {"Raw B " + held}},                 // replaces
        {"H.*", "Raw B", "0", {"Raw B " + held, "Raw B " + held}},   // same name, new pattern
        {"(((", "Raw C", "-50", {"Raw B " + held, "Raw B " + held}}, // refused, the others go on
        {"Held.*", "No such script", "2420", {"Raw B " + held, "Raw B " + held}},
        {"", "Raw B", "0", {}}, // every pattern of the name
        {"Held.*", "Raw A", "0", {"Raw A " + held}},
        {"Held.*", "", "0", {}}, // that pattern
        {"H.*", "Raw C", "0", {"Raw C " + held}},
        {"", "", "0", {}}, // everything
    };
    // One session serves all the cases, since each expects the patterns left by the one before.
    PeerSession session;
    for (const st_Case& c : cases) {
        EXPECT_EQ(session.setRawScript(c.pattern, c.script), c.result) << c.pattern << "/" << c.script;
        EXPECT_EQ(session.scriptsFor("Held 201 x\r\n"), c.scripts) << c.pattern << "/" << c.script;
    }
}

} // namespace

} // namespace telvina
