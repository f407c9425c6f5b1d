// STLI clients that are not ours against the real server: DeviceInformation lines by server option
// and by hello, and the flows of an Objective-C style and a PHP style client with the desk-phone
// simulator as the phone.
#include "OtherStliClients.h"
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto replyWait = 10s;
const std::string unknownReply = "error_ind ERROR UnknownCommand";

std::string configWith(int port, const std::string& options, const std::string& phones) {
    return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
           "\nproviderProtocol=HTTP\nproviderUsername=user\nserverIpAddress=127.0.0.1\nserverPort=" +
           std::to_string(port) + "\n" + options + phones;
}

class ServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
    }
    void start(const std::string& options, const std::string& phones) {
        server.writeConfig(configWith(port, options, phones));
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    }
    // A phone's report, sent from this machine as a phone would send it. The server has written
    // the event to every monitoring client when the phone gets its answer.
    void notify(const std::string& action, const std::string& extension = "201") {
        TcpClient phone;
        ASSERT_TRUE(phone.connect(port));
        ASSERT_TRUE(phone.send("GET /?extension=" + extension + "&action=" + action + "&local=" + extension +
                               "&remote=555 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(phone.readUntilClosed(replyWait), httpOkReply);
    }

    ServerFixture server;
    const int port = freeTcpPort();
};

// Phones that need no set-up when monitored; the names of their definition files give their kinds
// (a phone entry's fields are split at blanks, so a tab is the blank a file name can hold).
const std::string quietPhone = R"({"port": "1", "protocol": "HTTP"})";
const std::string quietPhones = "phone 201@127.0.0.1 desk.json\nphone 202@127.0.0.1 models/Desk\t(v2).JSON\n";

struct st_HelloCase {
    const char* name;
    const char* options; // lines of the configuration file
    const char* hello;   // empty: the client sends none
    std::string reply;   // the hello's reply
    bool lines;          // the client gets DeviceInformation lines
};

void PrintTo(const st_HelloCase& c, std::ostream* out) { *out << c.name; }

class DeviceInformationTest : public ServerTest {
protected:
    void startWith(const std::string& options) {
        server.writeFile("desk.json", quietPhone);
        server.writeFile("models/Desk\t(v2).JSON", quietPhone);
        start(options, quietPhones);
    }
    // A client that monitors extension after its hello (none when hello is empty).
    std::unique_ptr<TcpClient> monitoring(const std::string& hello, const std::string& extension = "201") {
        auto client = std::make_unique<TcpClient>();
        EXPECT_TRUE(client->connect(port));
        if (!hello.empty()) {
            EXPECT_TRUE(client->send(hello + "\r\n"));
            helloAnswer = client->readLine(replyWait).value_or("(none)");
        }
        EXPECT_TRUE(client->send("MonitorStart " + extension + "\r\n"));
        EXPECT_EQ(client->readLine(replyWait), "error_ind SUCCESS MonitorStart\r\n") << hello;
        return client;
    }
    // Everything the client got since its monitor start, up to and with the reply to BYE.
    static std::string restUntilBye(TcpClient& client) {
        EXPECT_TRUE(client.send("BYE\r\n"));
        return client.readUntilClosed(replyWait);
    }

    std::string helloAnswer;
};

class HelloModeTest : public DeviceInformationTest, public ::testing::WithParamInterface<st_HelloCase> {};

const std::string offReply = "error_ind SUCCESS STLI;Version=1;DeviceInformation=Off\r\n";
const std::string standardOption = "serverDeviceInformation=Standard\n";

// One server per row; its client monitors 201 and gets one incoming call.
TEST_P(HelloModeTest, TheServerOptionDecidesUnlessTheHelloSays) {
    const st_HelloCase& c = GetParam();
    startWith(c.options);
    std::unique_ptr<TcpClient> client = monitoring(c.hello);
    notify("onIncomingCall");
    const std::string delivered = "Delivered 201 newCall 201 555 201 \"\"\r\n";
    const std::string information = c.lines ? "DeviceInformation 201 1 (desk)\r\n" : "";
    EXPECT_EQ(restUntilBye(*client), delivered + information + "error_ind SUCCESS BYE\r\n");
    if (*c.hello != '\0') {
        EXPECT_EQ(helloAnswer, c.reply);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HelloModeTest,
    ::testing::Values(
        st_HelloCase{"noOptionPlainHello", "", "STLI;Version=2", helloReply, false},
        st_HelloCase{"noOptionNoHello", "", "", "", false},
        st_HelloCase{"noOptionHelloAsksStandard", "", "STLI;Version=2;DeviceInformation=Standard", helloReply, true},
        st_HelloCase{"noOptionHelloAsksExtended", "", "STLI;DeviceInformation=Extended", helloReply, true},
        st_HelloCase{"offHelloAsksInItsOwnSpelling", "serverDeviceInformation=Off\n",
                     "STLI;Version=2; deviceinformation = standard", helloReply, true},
        st_HelloCase{"standardPlainHello", standardOption.c_str(), "STLI;Version=2", helloReply, true},
        st_HelloCase{"standardNoHello", standardOption.c_str(), "", "", true},
        st_HelloCase{"standardHelloAsksOff", standardOption.c_str(), "STLI;Version=2;DeviceInformation=Off", offReply,
                     false},
        st_HelloCase{"standardHelloWithAnUnknownMode", standardOption.c_str(), "STLI;Version=2;DeviceInformation=Full",
                     helloReply, true},
        st_HelloCase{"standardLastFieldCounts", standardOption.c_str(),
                     "STLI;DeviceInformation=Off;DeviceInformation=Standard", helloReply, true},
        st_HelloCase{"unknownOptionValueIsOff", "serverDeviceInformation=On\n", "STLI", helloReply, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceInformationTest, UnknownOptionValueIsReportedOnStart) {
    startWith("serverDeviceInformation=On\n");
    EXPECT_TRUE(
        server.waitForOutput("Option serverDeviceInformation is neither Off nor Standard, using Off", replyWait))
        << server.output();
}

// Only the four events that take one get a DeviceInformation line, and the number counts every
// event line of the device, whichever client saw it and whether any client monitored it.
TEST_F(DeviceInformationTest, EveryEventLineOfTheDeviceIsCountedAndFourKindsTakeALine) {
    startWith(standardOption);
    notify("onIncomingCall"); // number 1, nobody monitors 201 yet
    std::unique_ptr<TcpClient> lines = monitoring("STLI");
    std::unique_ptr<TcpClient> plain = monitoring("STLI;DeviceInformation=Off");
    std::unique_ptr<TcpClient> other = monitoring("STLI", "202");
    for (const char* action : {"onAnswerCall", "onHoldCall", "onRetrieveCall", "onHangUp", "onCalling", "Initiated",
                               "Originated", "onMissedCall"})
        notify(action);
    notify("onIncomingCall", "202");
    const std::string events =
        "Established 201 newCall 201 555 201 \"\"\r\n"
        "Held 201 noCause 201\r\n"
        "Retrieved 201 noCause 201\r\n"
        "ConnectionCleared 201 normalClearing 201 {}\r\n"
        "Delivered 201 newCall 555 201 555 \"\"\r\n"
        "Initiated 201 rawEvent 201 555 201 \"\"\r\n"
        "Originated 201 rawEvent 201 555 201 \"\"\r\n"
        "onMissedCall 201 rawEvent 201 555 201 \"\"\r\n";
    EXPECT_EQ(restUntilBye(*plain), events + "error_ind SUCCESS BYE\r\n");
    EXPECT_EQ(restUntilBye(*lines),
              "Established 201 newCall 201 555 201 \"\"\r\n"
              "Held 201 noCause 201\r\n"
              "Retrieved 201 noCause 201\r\n"
              "ConnectionCleared 201 normalClearing 201 {}\r\n"
              "DeviceInformation 201 5 (desk)\r\n"
              "Delivered 201 newCall 555 201 555 \"\"\r\n"
              "DeviceInformation 201 6 (desk)\r\n"
              "Initiated 201 rawEvent 201 555 201 \"\"\r\n"
              "DeviceInformation 201 7 (desk)\r\n"
              "Originated 201 rawEvent 201 555 201 \"\"\r\n"
              "DeviceInformation 201 8 (desk)\r\n"
              "onMissedCall 201 rawEvent 201 555 201 \"\"\r\n"
              "error_ind SUCCESS BYE\r\n");
    // The kind is the file name without folder and ".json", the tab and parentheses made '_'.
    EXPECT_EQ(restUntilBye(*other),
              "Delivered 202 newCall 202 555 202 \"\"\r\n"
              "DeviceInformation 202 1 (Desk__v2_)\r\n"
              "error_ind SUCCESS BYE\r\n");
}

// Phones report at once from many connections: every event reaches the client with its own
// DeviceInformation line right after it, and no number is given twice.
TEST_F(DeviceInformationTest, ConcurrentEventsKeepTheirLinesTogether) {
    startWith(standardOption);
    std::unique_ptr<TcpClient> client = monitoring("STLI");
    constexpr int phones = 4, reportsEach = 25;
    std::vector<std::thread> senders;
    for (int i = 0; i < phones; ++i)
        senders.emplace_back([this] {
            for (int j = 0; j < reportsEach; ++j) notify(j % 2 == 0 ? "onIncomingCall" : "onHangUp");
        });
    for (std::thread& sender : senders) sender.join();
    std::set<int> numbers;
    const std::string before = "DeviceInformation 201 ", after = " (desk)\r\n";
    for (int i = 0; i < phones * reportsEach; ++i) {
        const std::optional<std::string> event = client->readLine(replyWait);
        ASSERT_TRUE(event && (event->starts_with("Delivered 201 ") || event->starts_with("ConnectionCleared 201 ")))
            << event.value_or("(none)");
        const std::string next = client->readLine(replyWait).value_or("(none)");
        ASSERT_TRUE(next.starts_with(before) && next.ends_with(after)) << next;
        numbers.insert(std::stoi(next.substr(before.size())));
    }
    EXPECT_EQ(numbers.size(), static_cast<size_t>(phones * reportsEach));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), phones * reportsEach);
}

// A reload that sets the option gives the lines to sessions that start afterwards; a session
// that was running keeps what it had.
TEST_F(DeviceInformationTest, ReloadedOptionReachesNewSessions) {
    startWith("");
    std::unique_ptr<TcpClient> before = monitoring("STLI");
    server.writeConfig(configWith(port, "# now with the lines\n" + standardOption, quietPhones));
    std::string got;
    EXPECT_TRUE(eventually(
        [&] {
            std::unique_ptr<TcpClient> after = monitoring("STLI");
            notify("onHangUp");
            got = restUntilBye(*after);
            return got.find("DeviceInformation 201 ") != std::string::npos;
        },
        20s))
        << got;
    EXPECT_EQ(restUntilBye(*before).find("DeviceInformation"), std::string::npos);
}

// What an Objective-C style client saw: each reply, and each event with the line it took as that
// event's device information ("  info: ..."), in the order read.
class ObjcTranscript {
public:
    explicit ObjcTranscript(ObjcStyleClient& c) : client(c) {}
    void run(const std::string& command, std::chrono::milliseconds wait = replyWait) {
        const ObjcStyleClient::st_Exchange exchange = client.command(command, wait);
        for (const ObjcStyleClient::st_Event& event : exchange.events) {
            events.push_back(event.line);
            if (event.deviceInformation) events.push_back("  info: " + *event.deviceInformation);
        }
        replies.push_back(exchange.reply.value_or("(none)"));
    }
    ObjcStyleClient& client;
    std::vector<std::string> events;
    std::vector<std::string> replies;
};

const std::string helloLine = helloReply.substr(0, helloReply.size() - 2);

// Commands of other clients: the services, which a phone without their requests refuses, one this
// server does not know, and the hellos with which the Objective-C style client sets its mode.
TEST_F(DeviceInformationTest, OtherClientsCommandsAreAnsweredAndTheSessionGoesOn) {
    for (const std::string& options : {std::string(), standardOption}) {
        SCOPED_TRACE(options.empty() ? "no option" : options);
        server.stop();
        startWith(options);
        ObjcStyleClient client;
        ASSERT_TRUE(client.connect(port));
        ObjcTranscript transcript(client);
        for (const char* command :
             {"STLI;Version=2", "MonitorStart 201", "ConsultationCall 201 555", "ConferenceCall 201",
              "AlternateCall 201", "ReconnectCall 201", "SetAgentState 201 ready", "STLI;DeviceInformation=Off",
              "STLI;DeviceInformation=Extended", "BYE"})
            transcript.run(command);
        EXPECT_EQ(transcript.replies,
                  (std::vector<std::string>{
                      helloLine, "error_ind SUCCESS MonitorStart", "error_ind INVALIDDEVICEFEATURE ConsultationCall",
                      "error_ind INVALIDDEVICEFEATURE ConferenceCall", "error_ind INVALIDDEVICEFEATURE AlternateCall",
                      "error_ind INVALIDDEVICEFEATURE ReconnectCall", unknownReply,
                      "error_ind SUCCESS STLI;Version=1;DeviceInformation=Off", helloLine, "error_ind SUCCESS BYE"}));
        EXPECT_TRUE(transcript.events.empty());
        EXPECT_TRUE(client.waitClosed(replyWait));
    }
}

// The desk-phone simulator as phone 201, with the example definition "phonesim.json".
class SimulatedPhoneTest : public ServerTest {
protected:
    void startWith(const std::string& options) {
        ASSERT_NE(sim.port(), 0) << "simulator did not start";
        const std::string definition = exampleDefinition(sim.portText(), 5);
        ASSERT_FALSE(definition.empty()) << "examples/phonesim.json no longer uses port 8201";
        server.writeFile("phonesim.json", definition);
        start(options, "phone 201@127.0.0.1 phonesim.json\n");
    }
    // Monitor, call (the phone confirms), answer, hang up, BYE, as the Objective-C style client.
    ObjcTranscript objcFlow(ObjcStyleClient& client, const std::string& hello) {
        ObjcTranscript transcript(client);
        for (const std::string& command :
             {hello, std::string("MonitorStart 201"), std::string("MakeCall 201 555"), std::string("AnswerCall 201"),
              std::string("ClearConnection 201"), std::string("BYE")})
            transcript.run(command);
        EXPECT_TRUE(client.waitClosed(replyWait));
        return transcript;
    }

    PhoneSim sim{{"--extension", "201"}};
};

const std::vector<std::string> objcReplies = {helloLine,
                                              "error_ind SUCCESS MonitorStart",
                                              "error_ind SUCCESS MakeCall",
                                              "error_ind SUCCESS AnswerCall",
                                              "error_ind SUCCESS ClearConnection",
                                              "error_ind SUCCESS BYE"};
// An event that confirms a request may reach the client just after the reply; the client then
// reads it with the next command, so the events are compared over the whole flow.
const std::vector<std::string> objcEvents = {
    "Delivered 201 newCall 555 201 555 \"\"", "  info: DeviceInformation 201 1 (phonesim)",
    "Established 201 newCall 201 555 201 \"\"", "ConnectionCleared 201 normalClearing 201 {}",
    "  info: DeviceInformation 201 3 (phonesim)"};

TEST_F(SimulatedPhoneTest, ObjectiveCStyleFlowFindsEachDeviceInformationLineWhereItReadsOne) {
    startWith(standardOption);
    ObjcStyleClient client;
    ASSERT_TRUE(client.connect(port));
    const ObjcTranscript transcript = objcFlow(client, "STLI;Version=2");
    EXPECT_EQ(transcript.replies, objcReplies);
    EXPECT_EQ(transcript.events, objcEvents);
    EXPECT_TRUE(sim.waitForLine("request GET /api/dial?number=555"));
}

// Against a server without the option, the client's own hello command asks for the lines.
TEST_F(SimulatedPhoneTest, ObjectiveCStyleFlowWorksOnADefaultServerOnceItAsksForStandard) {
    startWith("");
    ObjcStyleClient client;
    ASSERT_TRUE(client.connect(port));
    const ObjcTranscript transcript = objcFlow(client, "STLI;DeviceInformation=Standard");
    EXPECT_EQ(transcript.replies, objcReplies);
    EXPECT_EQ(transcript.events, objcEvents);
}

// Without the option and without asking, the client gets exactly the lines it always got: no
// DeviceInformation line, so it takes the reply that follows a Delivered line for one and then
// waits in vain for its reply.
TEST_F(SimulatedPhoneTest, ObjectiveCStyleClientOnADefaultServerGetsTheUsualLines) {
    startWith("");
    ObjcStyleClient client;
    ASSERT_TRUE(client.connect(port));
    ObjcTranscript transcript(client);
    transcript.run("STLI;Version=2");
    transcript.run("MonitorStart 201");
    transcript.run("MakeCall 201 555", 5s);
    EXPECT_EQ(transcript.replies[0], helloLine);
    EXPECT_EQ(transcript.replies[1], "error_ind SUCCESS MonitorStart");
    const std::vector<std::string> afterMonitor(client.linesRead().begin() + 2, client.linesRead().end());
    const std::multiset<std::string> expected = {"Delivered 201 newCall 555 201 555 \"\"",
                                                 "error_ind SUCCESS MakeCall"};
    EXPECT_EQ(std::multiset<std::string>(afterMonitor.begin(), afterMonitor.end()), expected);
    if (!afterMonitor.empty() && afterMonitor[0].starts_with("Delivered")) {
        EXPECT_EQ(transcript.events, (std::vector<std::string>{"Delivered 201 newCall 555 201 555 \"\"",
                                                               "  info: error_ind SUCCESS MakeCall"}));
        EXPECT_EQ(transcript.replies[2], "(none)");
    }
}

// The services' event lines take no DeviceInformation line but a consultation's Delivered, so the
// client reads every reply where it comes.
TEST_F(SimulatedPhoneTest, ObjectiveCStyleClientTakesTheServicesRepliesAndTheirEvents) {
    startWith(standardOption);
    ObjcStyleClient client;
    ASSERT_TRUE(client.connect(port));
    ObjcTranscript transcript(client);
    for (const char* command : {"STLI;Version=2", "MonitorStart 201", "ConsultationCall 201 300",
                                "SetDoNotDisturb 201 on", "SetForwarding 201 busy 500", "GenerateDigits 201 1", "BYE"})
        transcript.run(command);
    EXPECT_TRUE(client.waitClosed(replyWait));
    EXPECT_EQ(transcript.replies, (std::vector<std::string>{
                                      helloLine, "error_ind SUCCESS MonitorStart", "error_ind SUCCESS ConsultationCall",
                                      "error_ind SUCCESS SetDoNotDisturb", "error_ind SUCCESS SetForwarding",
                                      "error_ind SUCCESS GenerateDigits", "error_ind SUCCESS BYE"}));
    EXPECT_EQ(transcript.events,
              (std::vector<std::string>{"Held 201 noCause 201", "Delivered 201 newCall 300 201 300 \"\"",
                                        "  info: DeviceInformation 201 2 (phonesim)", "DoNotDisturb 201 on",
                                        "Forwarding 201 busy 500"}));
}

class PhpStyleTest : public SimulatedPhoneTest, public ::testing::WithParamInterface<bool> {};

// One line per reply, LF-only lines; on either server the replies are the usual ones. A MakeCall
// from the monitored device is answered once the phone has confirmed it, so its Delivered line
// (and, with the option, its DeviceInformation line) comes before the reply.
TEST_P(PhpStyleTest, RepliesAreOneLineEachAndTheCallsLinesComeInOrder) {
    const bool standard = GetParam();
    startWith(standard ? standardOption : "");
    PhpStyleClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_EQ(client.request("STLI;Version=2"), helloLine);
    EXPECT_EQ(client.request("MonitorStart 201"), "error_ind SUCCESS MonitorStart");
    EXPECT_EQ(client.request("SetAgentState 201 ready"), unknownReply);

    std::vector<std::string> callLines = {client.request("MakeCall 201 555").value_or("(none)")};
    for (int more = standard ? 2 : 1; more > 0; --more) callLines.push_back(client.readLine().value_or("(none)"));
    std::vector<std::string> expected = {"Delivered 201 newCall 555 201 555 \"\"", "error_ind SUCCESS MakeCall"};
    if (standard) expected.insert(expected.begin() + 1, "DeviceInformation 201 1 (phonesim)");
    // The reply may overtake the event that confirmed it; the event's lines stay together.
    if (callLines[0].starts_with("error_ind")) std::rotate(callLines.begin(), callLines.begin() + 1, callLines.end());
    EXPECT_EQ(callLines, expected);

    EXPECT_EQ(client.request("MonitorStop 201"), "error_ind SUCCESS MonitorStop");
    EXPECT_EQ(client.request("BYE"), "error_ind SUCCESS BYE");
    EXPECT_TRUE(client.waitClosed(replyWait));
}

INSTANTIATE_TEST_SUITE_P(Servers, PhpStyleTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "standard" : "noOption"); });

} // namespace

} // namespace telvina
