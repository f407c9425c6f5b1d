// Every event line the real server writes, read back by the reader the plug-in's dispatch uses:
// the same event with the same fields, and written again from those fields the very same line.
// The desk-phone simulator is the phone, so a call dialled while another is held becomes the
// transfer's target, and the services it is asked for report what the event lines say.
#include "StliEvents.h"

#include "PhoneSim.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;
using stli::eEvent;
using stli::eField;

namespace {

constexpr auto wait = 10s;

using FieldTexts = std::map<eField, std::string>;

struct st_ExpectedLine {
    std::optional<eEvent> event; // nothing: a reply, which no event may be read from
    FieldTexts fields;
};

// What makes the server write: a phone's report (action and remote party), or a client's request.
struct st_Step {
    const char* name;
    std::string action;
    std::string remote;
    std::string request;
    std::vector<st_ExpectedLine> lines;
};

FieldTexts delivered(const char* called, const char* calling) {
    return {{eField::device, "201"},          {eField::cause, "newCall"},       {eField::calledDevice, called},
            {eField::callingDevice, calling}, {eField::alertingDevice, called}, {eField::callInfo, "\"\""}};
}

st_ExpectedLine information(const char* number) {
    return {eEvent::deviceInformation,
            {{eField::device, "201"}, {eField::eventNumber, number}, {eField::deviceKind, "(sim)"}}};
}

// The raw event of a missed call from 557.
st_ExpectedLine missedCall() {
    return {eEvent::rawEvent,
            {{eField::device, "201"},
             {eField::cause, "rawEvent"},
             {eField::calledDevice, "201"},
             {eField::callingDevice, "557"},
             {eField::alertingDevice, "201"},
             {eField::callInfo, "\"\""}}};
}

// The busy forwarding to 558 that SetForwarding asked for.
st_ExpectedLine forwarded() {
    return {eEvent::forwarding,
            {{eField::device, "201"}, {eField::forwardingType, "busy"}, {eField::newDestination, "558"}}};
}

const std::vector<st_Step>& steps() {
    static const std::vector<st_Step> all = {
        {"incoming call",
         "onIncomingCall",
         "555",
         "",
         {{eEvent::delivered, delivered("201", "555")}, information("1")}},
        {"answered",
         "onAnswerCall",
         "555",
         "",
         {{eEvent::established,
           {{eField::device, "201"},
            {eField::cause, "newCall"},
            {eField::answeringDevice, "201"},
            {eField::callingDevice, "555"},
            {eField::calledDevice, "201"},
            {eField::callInfo, "\"\""}}}}},
        {"held",
         "onHoldCall",
         "555",
         "",
         {{eEvent::held, {{eField::device, "201"}, {eField::cause, "noCause"}, {eField::heldDevice, "201"}}}}},
        {"dialled while held",
         "",
         "",
         "MakeCall 201 300",
         {{eEvent::delivered, delivered("300", "201")}, information("4"), {std::nullopt, {}}}},
        {"transferred",
         "onTransferCall",
         "555",
         "",
         {{eEvent::transferred,
           {{eField::device, "201"},
            {eField::cause, "noCause"},
            {eField::transferringDevice, "201"},
            {eField::transferredDevice, "555"},
            {eField::parties, "{555, 300}"}}}}},
        {"retrieved",
         "onRetrieveCall",
         "555",
         "",
         {{eEvent::retrieved,
           {{eField::device, "201"}, {eField::cause, "noCause"}, {eField::retrievingDevice, "201"}}}}},
        {"hung up",
         "onHangUp",
         "555",
         "",
         {{eEvent::connectionCleared,
           {{eField::device, "201"},
            {eField::cause, "normalClearing"},
            {eField::releasingDevice, "201"},
            {eField::parties, "{}"}}},
          information("7")}},
        {"outgoing call", "onCalling", "556", "", {{eEvent::delivered, delivered("556", "201")}, information("8")}},
        {"raw event", "onMissedCall", "557", "", {missedCall()}},
        // The conference takes the call the server knows and the phone's current party.
        {"conferenced",
         "",
         "",
         "ConferenceCall 201",
         {{eEvent::conferenced,
           {{eField::device, "201"},
            {eField::cause, "noCause"},
            {eField::conferencingDevice, "201"},
            {eField::parties, "{556, 300}"}}},
          {std::nullopt, {}}}},
        {"deflected",
         "",
         "",
         "DeflectCall 201 559",
         {{eEvent::diverted,
           {{eField::device, "201"},
            {eField::cause, "redirected"},
            {eField::divertingDevice, "201"},
            {eField::newDestination, "559"}}},
          {std::nullopt, {}}}},
        {"do not disturb",
         "",
         "",
         "SetDoNotDisturb 201 on",
         {{eEvent::doNotDisturb, {{eField::device, "201"}, {eField::featureState, "on"}}}, {std::nullopt, {}}}},
        {"forwarded", "", "", "SetForwarding 201 busy 558", {forwarded(), {std::nullopt, {}}}},
        {"numbered from now", "", "", "STLI;EventNumbers=On", {{std::nullopt, {}}}},
        {"snapshot",
         "",
         "",
         "SnapshotDevice 201",
         {{eEvent::snapshot,
           {{eField::device, "201"},
            {eField::callState, "connected"},
            {eField::localDevice, "201"},
            {eField::remoteDevice, "556"}}},
          {std::nullopt, {}}}},
        // The history holds the last event only.
        {"resumed",
         "",
         "",
         "MonitorResume 201 0",
         {{eEvent::eventsLost, {{eField::device, "201"}, {eField::lostCount, "12"}}},
          forwarded(),
          {eEvent::eventNumber, {{eField::device, "201"}, {eField::eventNumber, "13"}}},
          {std::nullopt, {}}}},
    };
    return all;
}

// The line written again from what was read of it.
std::string writtenAgain(const stli::cEventLine& read) {
    std::vector<std::string> texts;
    std::vector<stli::FieldValue> values;
    texts.reserve(read.layout()->fields.size());
    for (const stli::st_Field& field : read.layout()->fields)
        texts.emplace_back(read.field(field.field).value_or("(missing)"));
    for (std::size_t i = 0; i < texts.size(); ++i) values.emplace_back(read.layout()->fields[i].field, texts[i]);
    return read.layout()->event == eEvent::rawEvent ? stli::rawEventLine(read.word(0), values)
                                                    : stli::eventLine(read.layout()->event, values);
}

class EventRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        server.writeFile("sim.json", exampleDefinition(simulator.portText(), 5));
        ASSERT_FALSE(server.readFile("sim.json").empty()) << "the example phone definition has moved";
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
            "\nproviderProtocol=HTTP\nproviderUsername=user\nserverIpAddress=127.0.0.1\n"
            "serverDeviceInformation=Standard\nserverEventHistory=1\nserverPort=" +
            std::to_string(port) + "\nphone 201@127.0.0.1 sim.json\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send("STLI\r\nMonitorStart 201\r\n"));
        ASSERT_TRUE(client.readLine(wait).has_value());
        ASSERT_EQ(client.readLine(wait), "error_ind SUCCESS MonitorStart\r\n");
    }
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
    }
    // A report as the phone sends it; the server has written its line when the phone is answered.
    void report(const std::string& action, const std::string& remote) {
        TcpClient phone;
        ASSERT_TRUE(phone.connect(port));
        ASSERT_TRUE(phone.send("GET /?extension=201&action=" + action + "&local=201%40127.0.0.1&remote=" + remote +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(phone.readUntilClosed(wait), httpOkReply);
    }

    PhoneSim simulator{{"--extension", "201"}};
    ServerFixture server;
    const int port = freeTcpPort();
    TcpClient client;
};

TEST_F(EventRoundTrip, EveryLineTheServerWritesIsReadBackAsItsEventAndFields) {
    std::set<eEvent> seen;
    for (const st_Step& step : steps()) {
        SCOPED_TRACE(step.name);
        if (step.request.empty())
            report(step.action, step.remote);
        else
            ASSERT_TRUE(client.send(step.request + "\r\n"));
        for (const st_ExpectedLine& expected : step.lines) {
            std::string line = client.readLine(wait).value_or("(none)\r\n");
            ASSERT_TRUE(line.ends_with("\r\n")) << line;
            line.resize(line.size() - 2);
            SCOPED_TRACE(line);
            const stli::cEventLine read(line);
            if (!expected.event) {
                EXPECT_EQ(read.layout(), nullptr);
                continue;
            }
            ASSERT_NE(read.layout(), nullptr);
            EXPECT_EQ(read.layout()->event, *expected.event);
            FieldTexts fields;
            for (const stli::st_Field& field : read.layout()->fields)
                fields[field.field] = std::string(read.field(field.field).value_or("(missing)"));
            EXPECT_EQ(fields, expected.fields);
            EXPECT_EQ(writtenAgain(read), line);
            seen.insert(read.layout()->event);
        }
    }
    for (const stli::st_EventLayout& layout : stli::eventTable())
        EXPECT_EQ(seen.count(layout.event), layout.sentByServer ? 1u : 0u) << layout.name;
}

// How lines that are not quite a server's own read: the plug-in relies on positions and on the
// first word alone.
TEST(EventLineReading, WordsAreCutAtEverySingleBlankAndShortLinesLackTheirLastFields) {
    struct st_Case {
        const char* line;
        std::optional<eEvent> event;
        eField field;
        std::optional<std::string> text;
    };
    const st_Case cases[] = {
        {"Delivered 201 newCall 201 555 201", eEvent::delivered, eField::alertingDevice, "201"},
        {"Delivered 201 newCall 201 555", eEvent::delivered, eField::alertingDevice, std::nullopt},
        {"Delivered 201  201 555 201", eEvent::delivered, eField::cause, ""},
        {"Delivered 201 newCall 201 555 ", eEvent::delivered, eField::alertingDevice, ""},
        {"Queued 305 a b", eEvent::queued, eField::device, "305"},
        {"Initiated 201 rawEvent 201 555 201 \"\"", eEvent::initiated, eField::device, "201"},
        {"onMissedCall 201 rawEvent 201 555 201 \"\"", eEvent::rawEvent, eField::callingDevice, "555"},
        {"ConnectionCleared 201 normalClearing 201 {a, b}", eEvent::connectionCleared, eField::parties, "{a, b}"},
        {"Held 201 noCause 201", eEvent::held, eField::callingDevice, std::nullopt},
        {"delivered 201 newCall 201 555 201", std::nullopt, eField::device, std::nullopt},
        {"error_ind SUCCESS MakeCall", std::nullopt, eField::device, std::nullopt},
        {"", std::nullopt, eField::device, std::nullopt},
    };
    for (const st_Case& c : cases) {
        SCOPED_TRACE(c.line);
        const stli::cEventLine read(c.line);
        ASSERT_EQ(read.layout() != nullptr, c.event.has_value());
        if (c.event) {
            EXPECT_EQ(read.layout()->event, *c.event);
        }
        const std::optional<std::string_view> field = read.field(c.field);
        EXPECT_EQ(field ? std::optional<std::string>(*field) : std::nullopt, c.text);
    }
    EXPECT_EQ(stli::cEventLine("Queued 305 a  b").wordsFrom(1, '\r'), "305\ra\r\rb");
}

} // namespace

} // namespace telvina
