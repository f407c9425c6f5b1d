// Monitoring, call control and call events against the real server, with STLI clients over TCP
// and the desk-phone simulator as the phone.
#include "NetworkNamespace.h"
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto wait = 5s;
const std::string& httpOk = telvina::test::httpOkReply;

std::string actionUrls() {
    std::string fields;
    for (const char* action : {"onIncomingCall", "onCalling", "onAnswerCall", "onHangUp", "onHoldCall",
                               "onRetrieveCall", "onTransferCall"}) {
        if (!fields.empty()) fields += ", ";
        fields += std::string("\"") + action + "\": \"http://$serverUrl/?extension=$number&action=" + action +
                  "&local=$local&remote=$remote\"";
    }
    return fields;
}

// The six requests of the simulator's phone, each confirmation awaited for timeout seconds.
std::string simRequests(int timeout) {
    const std::string wait = R"(, "response_timeout": )" + std::to_string(timeout) + "}";
    return R"("makeCall": {"method": "GET", "resource": "/api/dial?number=$destinationNumber")" + wait + R"(,
  "answerCall": {"method": "GET", "resource": "/api/answer")" +
           wait + R"(,
  "clearConnection": {"method": "GET", "resource": "/api/hangup")" +
           wait + R"(,
  "transferCall": {"method": "GET", "resource": "/api/transfer?number=")" +
           wait + R"(,
  "holdCall": {"method": "GET", "resource": "/api/hold")" +
           wait + R"(,
  "retrieveCall": {"method": "GET", "resource": "/api/retrieve")" +
           wait;
}

// The simulator's definition. A confirmation that comes ends the wait at once, so the long time-out
// costs nothing and gives a slow machine room.
std::string simDefinition(const std::string& simPort) {
    return R"({
  // the desk-phone simulator
  "port": ")" +
           simPort + R"(", "protocol": "HTTP",
  )" + simRequests(10) +
           R"(,
  "monitorAutoConfiguration": {
    "actions": {"method": "POST", "resource": "/api/config", "content_type": "application/x-www-form-urlencoded",
                "body": {)" +
           actionUrls() + R"(}}
  }
})";
}

// The same phone without auto-configuration and with short time-outs, for requests whose wait is
// expected to run out.
std::string hastyDefinition(const std::string& simPort) {
    return R"({"port": ")" + simPort + R"(", "protocol": "HTTP", )" + simRequests(2) + "}";
}

// A phone with few requests: no auto-configuration, an answer not awaited, no hold, a makeCall
// without a place for the number.
std::string sparseDefinition(const std::string& simPort) {
    return R"({"port": ")" + simPort + R"(", "protocol": "HTTP",
  "makeCall": {"method": "GET", "resource": "/api/dial", "response_timeout": 2},
  "answerCall": {"method": "GET", "resource": "/api/answer", "response_timeout": 0}})";
}

// Two auto-configuration requests, "a" sent before "b".
std::string twoStepDefinition(const std::string& simPort) {
    return R"({"port": ")" + simPort + R"(", "protocol": "HTTP",
  "makeCall": {"method": "GET", "resource": "/api/dial?number=$destinationNumber", "response_timeout": 2},
  "monitorAutoConfiguration": {"b": {"method": "POST", "resource": "/api/config?second", "body": "x=1"},
                               "a": {"method": "POST", "resource": "/api/config?first", "body": "x=1"}}})";
}

class PhoneRoad : public ::testing::Test {
protected:
    void SetUp() override {
        simulator = std::make_unique<PhoneSim>(simOptions());
        ASSERT_NE(sim().port(), 0) << "simulator did not start";
        port = freeTcpPort();
        server.writeFile("sim.json", simDefinition(sim().portText()));
        server.writeFile("sparse.json", sparseDefinition(sim().portText()));
        server.writeFile("twostep.json", twoStepDefinition(sim().portText()));
        server.writeFile("hasty.json", hastyDefinition(sim().portText()));
        server.writeConfig(config(serverIpAddress()));
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    }
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
        for (const char* report : {"runtime error", "Sanitizer"})
            EXPECT_EQ(server.errorOutput().find(report), std::string::npos) << server.errorOutput();
    }
    virtual std::string serverIpAddress() const { return "127.0.0.1"; }
    virtual std::vector<std::string> simOptions() const { return {"--extension", "201"}; }
    virtual std::string phoneEntries() const {
        return "phone 201@127.0.0.1 sim.json\nphone 202@127.0.0.1 sparse.json\nphone 203@127.0.0.1 twostep.json\n"
               "phone 206@127.0.0.1 hasty.json\n";
    }

    // Every address may connect: the notification sender check is tested here, apart from the
    // allow-list, with this machine's own non-loopback address as a stranger. The log has the end of
    // each session.
    std::string config(const std::string& address) const {
        return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
               "\nproviderProtocol=HTTP\nproviderUsername=user\nserverAllowedClients=any\nserverLogLevel=debug"
               "\nserverIpAddress=" +
               address + "\nserverPort=" + std::to_string(port) + "\n" + phoneEntries();
    }

    std::unique_ptr<TcpClient> client() {
        auto c = std::make_unique<TcpClient>();
        EXPECT_TRUE(c->connect(port));
        return c;
    }
    std::optional<std::string> request(TcpClient& c, const std::string& line) {
        if (!c.send(line + "\r\n")) return std::nullopt;
        return c.readLine(wait);
    }
    std::unique_ptr<TcpClient> monitoring(const std::string& extension) {
        auto c = client();
        EXPECT_EQ(request(*c, "MonitorStart " + extension), "error_ind SUCCESS MonitorStart\r\n");
        return c;
    }
    // A phone's report, sent from this machine as the simulator would send it.
    void notify(const std::string& query, std::chrono::milliseconds answerWait = wait) {
        TcpClient phone;
        ASSERT_TRUE(phone.connect(port));
        ASSERT_TRUE(phone.send("GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(phone.readUntilClosed(answerWait), httpOk) << query.substr(0, 200);
    }
    // The next two lines of c in sorted order (an event and a reply may arrive either way round).
    std::vector<std::string> twoLines(TcpClient& c) {
        std::vector<std::string> lines;
        for (int i = 0; i < 2; ++i) lines.push_back(c.readLine(wait).value_or("(none)"));
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // Everything c receives from now until the server closes it after BYE: lines sent before are
    // in it, as the server writes a connection's lines in order.
    std::string restUntilBye(TcpClient& c) {
        c.send("BYE\r\n");
        return c.readUntilClosed(wait);
    }

    std::unique_ptr<PhoneSim> simulator;
    PhoneSim& sim() { return *simulator; }
    ServerFixture server;
    int port = 0;
};

const std::string incoming555 = "Delivered 201 newCall 201 555 201 \"\"\r\n";

TEST_F(PhoneRoad, IncomingCallReachesEveryMonitoringClientOnly) {
    auto first = monitoring("201");
    auto second = monitoring("201");
    auto bystander = client();
    EXPECT_TRUE(sim().waitForLine("request POST /api/config", wait));
    sim().command("ring 555");
    EXPECT_EQ(first->readLine(wait), incoming555);
    EXPECT_EQ(second->readLine(wait), incoming555);
    EXPECT_EQ(restUntilBye(*bystander), "error_ind SUCCESS BYE\r\n");
    EXPECT_TRUE(server.waitForLog(
        "[Address: 127.0.0.1]" + incoming555.substr(0, incoming555.size() - 2) + " sent to client(s).", wait));
}

TEST_F(PhoneRoad, DialSendsTheEncodedNumberAndWaitsForTheCallingReport) {
    struct st_Dial {
        const char* number;
        const char* target;
        const char* remote; // as the client sees the dialled party
    };
    const st_Dial dials[] = {
        {"555", "/api/dial?number=555", "555"},
        {"+49#1*2", "/api/dial?number=%2B49%231%2A2", "+49#1*2"},
        {"555&number=666/x", "/api/dial?number=555%26number%3D666%2Fx", "555&number=666/x"},
    };
    auto c = monitoring("201");
    for (const st_Dial& dial : dials) {
        SCOPED_TRACE(dial.number);
        const std::string remote = dial.remote;
        ASSERT_TRUE(c->send(std::string("MakeCall 201 ") + dial.number + "\r\n"));
        EXPECT_EQ(twoLines(*c),
                  (std::vector<std::string>{"Delivered 201 newCall " + remote + " 201 " + remote + " \"\"\r\n",
                                            "error_ind SUCCESS MakeCall\r\n"}));
        EXPECT_TRUE(sim().waitForLine(std::string("request GET ") + dial.target, wait));
    }
}

TEST_F(PhoneRoad, MakeCallWithoutANumberDialsAnEmptyDestination) {
    auto c = monitoring("201");
    ASSERT_TRUE(c->send("MakeCall 201\r\n"));
    EXPECT_EQ(twoLines(*c),
              (std::vector<std::string>{"Delivered 201 newCall  201  \"\"\r\n", "error_ind SUCCESS MakeCall\r\n"}));
    EXPECT_TRUE(sim().waitForLine("request GET /api/dial?number=", wait));
}

TEST_F(PhoneRoad, RequestsThatCannotBeCarriedOut) {
    struct st_Case {
        const char* line;
        const char* reply;
    };
    auto c = client();
    const st_Case beforeMonitoring[] = {
        {"MonitorStart 999", "error_ind NODEVICE MonitorStart\r\n"},
        {"MonitorStop 201", "error_ind NODEVICE MonitorStop\r\n"},
        {"MakeCall 201 555", "error_ind NOMONITOR MakeCall\r\n"},
        {"MakeCall 201 555 1", "error_ind INVALPARAM MakeCall\r\n"},
        {"HoldCall", "error_ind INVALPARAM HoldCall\r\n"},
        {"MonitorStart 202", "error_ind SUCCESS MonitorStart\r\n"},
        {"HoldCall 202", "error_ind UNAVAILABLEREQUEST HoldCall\r\n"},     // no request for it
        {"MakeCall 202 555", "error_ind NODEVICE MakeCall\r\n"},           // no place for the number
        {"AnswerCall 202", "error_ind UNAVAILABLEREQUEST AnswerCall\r\n"}, // time-out 0: sent, not awaited
        {"MakeCall 202 555", "error_ind NODEVICE MakeCall\r\n"},           // the state was released
    };
    for (const st_Case& step : beforeMonitoring) EXPECT_EQ(request(*c, step.line), step.reply) << step.line;
    EXPECT_TRUE(sim().waitForLine("request GET /api/answer", wait));
    EXPECT_EQ(sim().countStartingWith("request GET /api/dial"), 0u);
    const std::string log = server.log();
    EXPECT_NE(log.find("[Address: 127.0.0.1][ERROR] Extension number does not exist: 999\n"), std::string::npos);
    EXPECT_EQ(log.find("unordered_map"), std::string::npos) << "no library text in the log";
    EXPECT_NE(log.find("[Address: 127.0.0.1][ERROR] There was no subscriber with extension number: 201"),
              std::string::npos);
    EXPECT_NE(log.find("[Address: 127.0.0.1][INFO] Phone contacted for monitor start."), std::string::npos);
    EXPECT_NE(log.find("[Address: Unknown][ERROR] MakeCall failed"), std::string::npos);
}

TEST_F(PhoneRoad, FailedAutoConfigurationStopsAndDoesNotSubscribe) {
    auto c = client();
    sim().command("status 404");
    EXPECT_EQ(request(*c, "MonitorStart 203"), "error_ind NOCONNECTION MonitorStart\r\n");
    EXPECT_EQ(request(*c, "MakeCall 203 555"), "error_ind NOMONITOR MakeCall\r\n");
    EXPECT_TRUE(server.waitForLog(
        "[Address: 127.0.0.1][WARNING] Response to message was not 200: phone 203 answered HTTP 404.\n", wait))
        << server.log();
    sim().command("status 200");
    EXPECT_EQ(request(*c, "MonitorStart 203"), "error_ind SUCCESS MonitorStart\r\n");
    ASSERT_TRUE(sim().waitForLine("request POST /api/config?second", wait));
    std::vector<std::string> configRequests;
    for (const std::string& line : sim().lines())
        if (line.rfind("request POST", 0) == 0) configRequests.push_back(line);
    EXPECT_EQ(configRequests,
              (std::vector<std::string>{"request POST /api/config?first", "request POST /api/config?first",
                                        "request POST /api/config?second"}));
}

TEST_F(PhoneRoad, SecondRequestWhileOneWaitsIsPending) {
    auto a = monitoring("201");
    auto b = monitoring("201");
    sim().command("silent on");
    ASSERT_TRUE(a->send("MakeCall 201 555\r\n"));
    ASSERT_TRUE(sim().waitForLine("request GET /api/dial?number=555", wait));
    EXPECT_EQ(request(*b, "AnswerCall 201"), "error_ind PENDINGREQUEST AnswerCall\r\n");
    EXPECT_TRUE(server.waitForLog("Another request is pending", wait));
    EXPECT_EQ(sim().countStartingWith("request GET /api/answer"), 0u);
    // The phone's report ends the wait, so the extension takes requests again.
    const std::string calling = "Delivered 201 newCall 555 201 555 \"\"\r\n";
    notify("extension=201&action=onCalling&local=201&remote=555");
    EXPECT_EQ(twoLines(*a), (std::vector<std::string>{calling, "error_ind SUCCESS MakeCall\r\n"}));
    EXPECT_EQ(b->readLine(wait), calling);
    sim().command("silent off");
    ASSERT_TRUE(b->send("AnswerCall 201\r\n"));
    const std::vector<std::string> lines = twoLines(*b);
    EXPECT_EQ(lines[1], "error_ind SUCCESS AnswerCall\r\n");
    EXPECT_EQ(lines[0].rfind("Established 201 newCall 201 ", 0), 0u) << lines[0];
    EXPECT_EQ(a->readLine(wait), lines[0]);
}

// The simulator stays silent; the test reports for the phone, in the order each case needs. Cases
// that wait in vain use the phone with short time-outs (206). A request's reply and its event
// lines may come in any order.
TEST_F(PhoneRoad, TheFirstReportAfterARequestDecides) {
    struct st_Case {
        const char* name;
        const char* extension;
        const char* line;
        std::vector<const char*> reports;
        const char* reply;
    };
    const st_Case cases[] = {
        {"transfer confirmed by a hold",
         "201",
         "TransferCall 201",
         {"onHoldCall"},
         "error_ind SUCCESS TransferCall\r\n"},
        {"transfer report alone",
         "206",
         "TransferCall 206",
         {"onTransferCall"},
         "error_ind UNAVAILABLEREQUEST TransferCall\r\n"},
        {"answer before the hold",
         "206",
         "HoldCall 206",
         {"onAnswerCall", "onHoldCall"},
         "error_ind UNAVAILABLEREQUEST HoldCall\r\n"},
        {"no report at all", "206", "AnswerCall 206", {}, "error_ind UNAVAILABLEREQUEST AnswerCall\r\n"},
        {"retrieve", "201", "RetrieveCall 201", {"onRetrieveCall"}, "error_ind SUCCESS RetrieveCall\r\n"},
        {"hang-up", "201", "ClearConnection 201", {"onHangUp"}, "error_ind SUCCESS ClearConnection\r\n"},
        {"transfer report confirms a dial",
         "201",
         "MakeCall 201 300",
         {"onTransferCall"},
         "error_ind SUCCESS MakeCall\r\n"},
    };
    auto c = monitoring("201");
    EXPECT_EQ(request(*c, "MonitorStart 206"), "error_ind SUCCESS MonitorStart\r\n");
    sim().command("silent on");
    size_t sent = 0;
    for (const st_Case& step : cases) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(c->send(std::string(step.line) + "\r\n"));
        // The request waits from before it reaches the phone.
        ++sent;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (sim().countStartingWith("request GET") < sent && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        for (const char* action : step.reports)
            notify(std::string("extension=") + step.extension + "&action=" + action + "&local=201&remote=555");
        std::vector<std::string> replies;
        for (size_t lines = 0; lines <= step.reports.size(); ++lines) {
            const std::string line = c->readLine(wait).value_or("(none)");
            if (line.rfind("error_ind", 0) == 0) replies.push_back(line);
        }
        EXPECT_EQ(replies, std::vector<std::string>{step.reply});
    }
}

// A request that no report confirms is answered UNAVAILABLEREQUEST and logged with its command and
// device at the phone's address: once its wait has run out, or at once when its definition awaits
// no confirmation.
TEST_F(PhoneRoad, AnUnconfirmedRequestIsLoggedWithItsCommandAndDevice) {
    struct st_Case {
        const char* extension;
        const char* command;
        const char* logged;
    };
    const st_Case cases[] = {
        {"206", "HoldCall",
         "[Address: 127.0.0.1][WARNING] HoldCall 206 timed out: the phone did not confirm it within 2 s "
         "(response_timeout); answered UNAVAILABLEREQUEST.\n"},
        {"202", "AnswerCall",
         "[Address: 127.0.0.1][WARNING] AnswerCall 202 not confirmed: response_timeout is 0, so no confirmation is "
         "awaited; answered UNAVAILABLEREQUEST.\n"},
    };
    auto c = client();
    sim().command("silent on");
    for (const st_Case& step : cases) {
        SCOPED_TRACE(step.command);
        const std::string extension = step.extension, command = step.command;
        EXPECT_EQ(request(*c, "MonitorStart " + extension), "error_ind SUCCESS MonitorStart\r\n");
        EXPECT_EQ(request(*c, command + " " + extension), "error_ind UNAVAILABLEREQUEST " + command + "\r\n");
        EXPECT_TRUE(server.waitForLog(step.logged, wait)) << server.log();
    }
}

TEST_F(PhoneRoad, TransferReportNamesTheNumberDialledWhileHeld) {
    auto c = monitoring("201");
    const auto report = [&](const std::string& action, const std::string& remote) {
        notify("extension=201&action=" + action + "&local=201&remote=" + remote);
    };
    report("onHoldCall", "555");
    EXPECT_EQ(c->readLine(wait), "Held 201 noCause 201\r\n");
    ASSERT_TRUE(c->send("MakeCall 201 300\r\n"));
    EXPECT_EQ(twoLines(*c), (std::vector<std::string>{"Delivered 201 newCall 300 201 300 \"\"\r\n",
                                                      "error_ind SUCCESS MakeCall\r\n"}));
    report("onTransferCall", "555");
    EXPECT_EQ(c->readLine(wait), "Transferred 201 noCause 201 555 {555, 300}\r\n");
    // The transfer ended the hold: a later dial is not a transfer target.
    ASSERT_TRUE(c->send("MakeCall 201 400\r\n"));
    twoLines(*c);
    report("onTransferCall", "556");
    EXPECT_EQ(c->readLine(wait), "Transferred 201 noCause 201 556 {556, 300}\r\n");
    // A new hold forgets the old target.
    report("onHoldCall", "557");
    EXPECT_EQ(c->readLine(wait), "Held 201 noCause 201\r\n");
    report("onTransferCall", "557");
    EXPECT_EQ(c->readLine(wait), "Transferred 201 noCause 201 557 {557, }\r\n");
    // A hold while a call is already held (the consultation call, as the phone joins the two)
    // keeps the number dialled for the transfer.
    report("onHoldCall", "558");
    EXPECT_EQ(c->readLine(wait), "Held 201 noCause 201\r\n");
    ASSERT_TRUE(c->send("MakeCall 201 301\r\n"));
    twoLines(*c);
    report("onHoldCall", "301");
    EXPECT_EQ(c->readLine(wait), "Held 201 noCause 201\r\n");
    report("onTransferCall", "558");
    EXPECT_EQ(c->readLine(wait), "Transferred 201 noCause 201 558 {558, 301}\r\n");
}

// A client that repeats MonitorStart (as a client retrying after a lost reply does) gets every reply
// and every auto-configuration as before, but stays one subscriber: no entry per line, so neither
// the table nor the event lines it gets grow with the repeats.
TEST_F(PhoneRoad, RepeatedMonitorStartKeepsOneEntryPerClient) {
    constexpr int repeats = 50;
    auto repeater = monitoring("201");
    std::string lines;
    for (int i = 0; i < repeats; ++i) lines += "MonitorStart 201\r\n";
    ASSERT_TRUE(repeater->send(lines));
    for (int i = 0; i < repeats; ++i) ASSERT_EQ(repeater->readLine(wait), "error_ind SUCCESS MonitorStart\r\n") << i;
    EXPECT_TRUE(eventually([&] { return sim().countStartingWith("request POST /api/config") == repeats + 1u; }));
    sim().command("ring 555");
    EXPECT_EQ(repeater->readLine(wait), incoming555);
    EXPECT_EQ(request(*repeater, "MonitorStop 201"), "error_ind SUCCESS MonitorStop\r\n");
    EXPECT_EQ(request(*repeater, "HoldCall 201"), "error_ind NOMONITOR HoldCall\r\n");
    auto later = monitoring("201");
    sim().command("ring 556");
    EXPECT_EQ(later->readLine(wait), "Delivered 201 newCall 201 556 201 \"\"\r\n");
    // No second copy of the first event was waiting behind the replies.
    EXPECT_EQ(restUntilBye(*repeater), "error_ind SUCCESS BYE\r\n");
}

TEST_F(PhoneRoad, MonitorStopOfAnotherClientChangesNothing) {
    auto watcher = monitoring("201");
    auto other = client();
    EXPECT_EQ(request(*other, "MonitorStop 201"), "error_ind SUCCESS MonitorStop\r\n");
    EXPECT_EQ(request(*other, "HoldCall 201"), "error_ind NOMONITOR HoldCall\r\n");
    sim().command("ring 555");
    EXPECT_EQ(watcher->readLine(wait), incoming555);
}

TEST_F(PhoneRoad, EveryReportHasItsEventLine) {
    struct st_Case {
        const char* query;
        const char* line;
    };
    const st_Case cases[] = {
        {"extension=201&action=onIncomingCall&local=201%40pbx&remote=555", "Delivered 201 newCall 201 555 201 \"\""},
        {"extension=201&action=onCalling&local=201&remote=555", "Delivered 201 newCall 555 201 555 \"\""},
        {"extension=201&action=onAnswerCall&local=201&remote=sip%3A555%40pbx.example",
         "Established 201 newCall 201 555 201 \"\""},
        {"extension=201&action=onHangUp&local=201&remote=555", "ConnectionCleared 201 normalClearing 201 {}"},
        {"extension=201&action=onHoldCall&local=201&remote=555", "Held 201 noCause 201"},
        {"extension=201&action=onRetrieveCall&local=201&remote=555", "Retrieved 201 noCause 201"},
        {"extension=201&action=onTransferCall&local=201&remote=555", "Transferred 201 noCause 201 555 {555, }"},
        {"extension=201&action=onMissedCall&local=201&remote=555", "onMissedCall 201 rawEvent 201 555 201 \"\""},
        {"extension=201&action=oncalling&local=201&remote=555", "oncalling 201 rawEvent 201 555 201 \"\""},
        {"action=onHangUp&remote=9&extension=201&local=201&extension=202",
         "ConnectionCleared 201 normalClearing 201 {}"},
        {"extension=201&action=onIncomingCall&local=@pbx&remote=555&x", "Delivered 201 newCall @pbx 555 @pbx \"\""},
    };
    auto c = monitoring("201");
    for (const st_Case& step : cases) {
        notify(step.query);
        EXPECT_EQ(c->readLine(wait), std::string(step.line) + "\r\n") << step.query;
    }
}

// Each refused report is followed by a good one, which must be the next line the client sees.
TEST_F(PhoneRoad, ReportsThatAreNotPassedOn) {
    struct st_Case {
        const char* query;
        const char* log;
    };
    const st_Case cases[] = {
        {"extension=201&action=onIncomingCall&local=201",
         "[Address: 127.0.0.1][WARNING] Notification without one of extension, action, local and remote; "
         "ignored: \"extension=201&action=onIncomingCall&local=201\""},
        {"extension=201&action=onHoldCall&local=201%0D%0AHeld%20201&remote=555",
         "[WARNING] Notification with a line break in a value; ignored."},
        {"extension=201&action=onHoldCall%0A&local=201&remote=555",
         "[WARNING] Notification with a line break in a value; ignored."},
        // Decoded blanks would add words to the event line.
        {"extension=201&action=onIncomingCall&local=201&remote=Jane+Doe%20Jr",
         "[WARNING] Notification with a blank or control character in a value; ignored."},
    };
    auto c = monitoring("201");
    for (const st_Case& step : cases) {
        notify(step.query);
        notify("extension=201&action=onRetrieveCall&local=201&remote=555");
        EXPECT_EQ(c->readLine(wait), "Retrieved 201 noCause 201\r\n") << step.query;
        EXPECT_TRUE(server.waitForLog(step.log, wait)) << step.query;
    }
}

TEST_F(PhoneRoad, ReportForAnExtensionNobodyMonitorsIsOnlyLogged) {
    notify("extension=201&action=onHangUp&local=201&remote=555");
    EXPECT_TRUE(server.waitForLog("ConnectionCleared 201 normalClearing 201 {} sent to client(s).", wait));
    notify("extension=777&action=onHangUp&local=777&remote=555");
    EXPECT_TRUE(server.waitForLog(
        "[Address: 127.0.0.1][INFO] ConnectionCleared 777 normalClearing 777 {} sent to client(s); 777 is not a "
        "configured phone.",
        wait));
}

TEST_F(PhoneRoad, ClientsThatVanishDoNotHoldUpTheOthers) {
    auto gone = monitoring("201");
    auto staying = monitoring("201");
    gone->close();
    for (const char* number : {"555", "556"}) {
        sim().command(std::string("ring ") + number);
        EXPECT_EQ(staying->readLine(wait), std::string("Delivered 201 newCall 201 ") + number + " 201 \"\"\r\n");
    }
}

} // namespace

namespace {

// A client socket with the knobs TcpClient does not offer: a source address and a small receive buffer.
class RawClient {
public:
    RawClient(const std::string& from, const std::string& to, int port, int receiveBuffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in source{}, target{};
        source.sin_family = target.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        ::inet_pton(AF_INET, to.c_str(), &target.sin_addr);
        target.sin_port = htons(static_cast<uint16_t>(port));
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected = ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
    ~RawClient() { ::close(fd); }
    bool send(const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Bytes until the peer closes (or a read waits five seconds); stops after limit bytes.
    std::string receive(size_t limit = 1 << 30) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; text.size() < limit && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }
    bool connected = false;

private:
    int fd = -1;
};

// An IPv4 address of this machine that is not a loopback address, or "".
std::string ownOtherAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* item = list; item != nullptr && found.empty(); item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || (item->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(item->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST_F(PhoneRoad, ReportFromAnAddressThatIsNotThePhonesIsAnsweredButIgnored) {
    const std::string address = ownOtherAddress();
    if (address.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
    auto c = monitoring("201");
    RawClient stranger(address, address, port);
    ASSERT_TRUE(stranger.connected);
    ASSERT_TRUE(stranger.send("GET /?extension=201&action=onHangUp&local=201&remote=555 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(stranger.receive(), httpOk);
    EXPECT_TRUE(server.waitForLog("[Address: " + address + "][WARNING] Notification for 201 from an address", wait));
    notify("extension=201&action=onRetrieveCall&local=201&remote=555");
    EXPECT_EQ(c->readLine(wait), "Retrieved 201 noCause 201\r\n");
}

// A client that stops reading fills its socket; the write then fails within the send limit, the
// client is dropped, and the one that reads gets every event throughout.
TEST_F(PhoneRoad, ClientThatStopsReadingIsDroppedWhileOthersGetEveryEvent) {
    RawClient stalled("127.0.0.1", "127.0.0.1", port, 1024);
    ASSERT_TRUE(stalled.connected);
    ASSERT_TRUE(stalled.send("MonitorStart 201\r\n"));
    ASSERT_EQ(stalled.receive(std::string("error_ind SUCCESS MonitorStart\r\n").size()),
              "error_ind SUCCESS MonitorStart\r\n");
    auto reading = monitoring("201");
    const std::string party(8000, 'x');
    bool dropped = false;
    for (int i = 0; i < 600 && !dropped; ++i) {
        // A write to the stalled client may block for a few send limits before it fails.
        notify("extension=201&action=onIncomingCall&local=" + party + "&remote=" + std::to_string(i), 20s);
        ASSERT_EQ(reading->readLine(wait),
                  "Delivered 201 newCall " + party + " " + std::to_string(i) + " " + party + " \"\"\r\n");
        if (i % 10 == 9)
            dropped = server.log().find("[WARNING] Couldn't send notification from 201") != std::string::npos;
    }
    ASSERT_TRUE(dropped);
    // The server ended the stalled client's connection: what it still holds ends in a close.
    const std::string rest = stalled.receive();
    EXPECT_EQ(rest.find("error_ind"), std::string::npos);
    notify("extension=201&action=onHangUp&local=201&remote=555");
    EXPECT_EQ(reading->readLine(wait), "ConnectionCleared 201 normalClearing 201 {}\r\n");
}

} // namespace

namespace {

// True when the simulator received an auto-configuration whose report address is host:serverPort
// (an IPv4 address or a name: nothing in them is encoded).
bool configuredToReportTo(PhoneSim& sim, const std::string& host, int serverPort) {
    const std::string encoded = "http%3A%2F%2F" + host + "%3A" + std::to_string(serverPort) + "%2F%3Fextension%3D";
    // The simulator's output reaches the test through a pipe, possibly after the server's log line.
    return sim.waitForLineWhere(
        [&](const std::string& line) { return line.rfind("body ", 0) == 0 && line.find(encoded) != std::string::npos; },
        wait);
}

struct st_ReportAddressCase {
    const char* configured; // serverIpAddress
    const char* reported;   // the host of the phone's report address
    const char* logLine;    // what set-up says of the phone
};

// A configured server address is every phone's report address, also where the phone reaches the
// server through another one (a router in between may forward it); without one the phone reports
// to the address through which it reaches the server. The phone is not made to report: the
// configured address is not this machine's.
class PhoneRoadReportAddress : public PhoneRoad, public ::testing::WithParamInterface<st_ReportAddressCase> {
protected:
    std::string serverIpAddress() const override { return GetParam().configured; }
};

TEST_P(PhoneRoadReportAddress, AutoConfigurationCarriesTheReportAddress) {
    EXPECT_TRUE(server.waitForLog(GetParam().logLine, wait)) << server.log();
    auto c = monitoring("201");
    EXPECT_TRUE(configuredToReportTo(sim(), GetParam().reported, port)) << server.log();
    EXPECT_EQ(server.log().find("Removing phone"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    ConfiguredOrLearnt, PhoneRoadReportAddress,
    ::testing::Values(st_ReportAddressCase{"198.51.100.1", "198.51.100.1", "[Address: 0.0.0.0]Phone set"},
                      st_ReportAddressCase{"", "127.0.0.1", "[INFO] Phone 201 reaches this server through 127.0.0.1."}),
    [](const ::testing::TestParamInfo<st_ReportAddressCase>& info) {
        return std::string(*info.param.configured != '\0' ? "Configured" : "Learnt");
    });

// Entries that name no phone: the extension is refused with the reason, answers NODEVICE, and
// nothing is sent anywhere for it.
class PhoneRoadWithBadEntries : public PhoneRoad {
protected:
    std::string phoneEntries() const override {
        return "phone 201@127.0.0.1 sim.json\nphone 207 sim.json\nphone 208@127.0.0.1\n";
    }
};

TEST_F(PhoneRoadWithBadEntries, EntryWithoutAddressIsRefusedAndAnswersNoDevice) {
    EXPECT_TRUE(server.waitForLog("[ERROR] Phone 207 not set up: the entry names no address", wait)) << server.log();
    EXPECT_TRUE(server.waitForLog("[ERROR] Phone 208 not set up: the entry names no definition file.", wait));
    auto c = client();
    for (const char* extension : {"207", "208"})
        EXPECT_EQ(request(*c, std::string("MonitorStart ") + extension), "error_ind NODEVICE MonitorStart\r\n");
    EXPECT_EQ(request(*c, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    // The simulator's line about the request may come a little after the server's answer.
    EXPECT_TRUE(eventually([&] { return sim().countStartingWith("request POST /api/config") == 1u; }, wait));
}

// A phone that is off when the server starts (a power cut) reports to a full address once it is on.
class PhoneRoadPhoneStartedLater : public PhoneRoad {
protected:
    void SetUp() override {
        port = freeTcpPort();
        simPort = freeTcpPort();
        server.writeFile("sim.json", simDefinition(std::to_string(simPort)));
        server.writeConfig(config(""));
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        ASSERT_TRUE(server.waitForLog("[WARNING] Phone 201 cannot be reached", wait)) << server.log();
        simulator = std::make_unique<PhoneSim>(std::vector<std::string>{"--port", std::to_string(simPort)});
    }
    std::string phoneEntries() const override { return "phone 201@127.0.0.1 sim.json\n"; }
    int simPort = 0;
};

TEST_F(PhoneRoadPhoneStartedLater, MonitorStartGivesTheReportAddressWithItsHost) {
    auto c = monitoring("201");
    EXPECT_TRUE(configuredToReportTo(sim(), "127.0.0.1", port)) << server.log();
    for (const std::string& line : sim().lines()) EXPECT_EQ(line.find("http%3A%2F%2F%3A"), std::string::npos) << line;
    sim().command("ring 555");
    EXPECT_EQ(c->readLine(wait), incoming555);
}

// Phone 201 on this machine and phone 203 on a second network, a network namespace of the test's
// own; the server has no configured address.
class PhoneRoadOnTwoNetworks : public PhoneRoad {
protected:
    void SetUp() override {
        if (!network.available()) GTEST_SKIP() << "no network namespace: " << network.why();
        port = freeTcpPort();
        simulator = std::make_unique<PhoneSim>(simOptions());
        server.writeFile("sim.json", simDefinition(sim().portText()));
        server.writeFile("far.json", simDefinition(std::to_string(farPort)));
        server.writeConfig(config(""));
    }
    void TearDown() override {
        if (server.processId() > 0) PhoneRoad::TearDown();
    }
    std::string phoneEntries() const override {
        return "phone 201@127.0.0.1 sim.json\nphone 203@" + network.innerAddress() + " far.json\n";
    }
    std::unique_ptr<PhoneSim> farPhone() {
        return std::make_unique<PhoneSim>(std::vector<std::string>{"--listen", network.innerAddress(), "--port",
                                                                   std::to_string(farPort), "--extension", "203"},
                                          network.inside({}));
    }

    static constexpr int farPort = 8203; // the namespace has no other listener
    NetworkNamespace network;
};

TEST_F(PhoneRoadOnTwoNetworks, EachPhoneReportsToTheAddressThatReachesIt) {
    ASSERT_TRUE(network.connect());
    auto far = farPhone();
    ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    auto near = monitoring("201");
    auto remote = monitoring("203");
    EXPECT_TRUE(configuredToReportTo(sim(), "127.0.0.1", port)) << server.log();
    EXPECT_TRUE(configuredToReportTo(*far, network.hostAddress(), port)) << server.log();
    far->command("ring 555");
    EXPECT_EQ(remote->readLine(wait), "Delivered 203 newCall 203 555 203 \"\"\r\n");
    sim().command("ring 556");
    EXPECT_EQ(near->readLine(wait), "Delivered 201 newCall 201 556 201 \"\"\r\n");
}

// No route leads to phone 203 when the server starts (its network is not up yet): its report
// address is worked out at the first MonitorStart that finds one, and kept.
TEST_F(PhoneRoadOnTwoNetworks, PhoneWithoutRouteAtStartGetsItsAddressAtMonitorStart) {
    ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    ASSERT_TRUE(server.waitForLog("[WARNING] Phone 203: its report address is worked out again", wait)) << server.log();
    auto c = client();
    EXPECT_EQ(request(*c, "MonitorStart 203"), "error_ind NOCONNECTION MonitorStart\r\n");
    EXPECT_TRUE(server.waitForLog(
        "[WARNING] Phone 203 has no report address: No route to host; its auto-configuration is not sent.", wait))
        << server.log();
    ASSERT_TRUE(network.connect());
    auto far = farPhone();
    EXPECT_EQ(request(*c, "MonitorStart 203"), "error_ind SUCCESS MonitorStart\r\n");
    EXPECT_TRUE(configuredToReportTo(*far, network.hostAddress(), port)) << server.log();
    far->command("ring 555");
    EXPECT_EQ(c->readLine(wait), "Delivered 203 newCall 203 555 203 \"\"\r\n");
    EXPECT_EQ(request(*c, "MonitorStart 203"), "error_ind SUCCESS MonitorStart\r\n");
    EXPECT_EQ(countOf(server.log(), "[INFO] Phone 203 reaches this server through " + network.hostAddress() + "."), 1u)
        << server.log();
    // The simulator names a request on its output beside its answer, which may reach the server first.
    EXPECT_TRUE(eventually([&] { return far->countStartingWith("request POST /api/config") == 2u; }, wait));
}

// Two phones of one kind on their own ports share one definition file, each entry naming its port.
class PhoneRoadPortsInEntries : public PhoneRoad {
protected:
    void SetUp() override {
        other = std::make_unique<PhoneSim>(std::vector<std::string>{"--extension", "202"});
        PhoneRoad::SetUp();
    }
    std::string phoneEntries() const override {
        // sim.json names the first simulator's port, which 202's entry replaces by its own.
        return "phone 201@127.0.0.1 sim.json\nphone 202@127.0.0.1:" + other->portText() + " sim.json\n";
    }
    std::unique_ptr<PhoneSim> other;
};

TEST_F(PhoneRoadPortsInEntries, EachPhoneIsReachedOnItsOwnPort) {
    auto first = monitoring("201");
    auto second = monitoring("202");
    EXPECT_TRUE(other->waitForLine("request POST /api/config", wait));
    ASSERT_TRUE(second->send("MakeCall 202 555\r\n"));
    EXPECT_EQ(twoLines(*second), (std::vector<std::string>{"Delivered 202 newCall 555 202 555 \"\"\r\n",
                                                           "error_ind SUCCESS MakeCall\r\n"}));
    // The simulator's output may reach this test after the report that its dial made.
    EXPECT_TRUE(eventually([&] { return other->countStartingWith("request GET /api/dial") == 1u; }));
    EXPECT_EQ(sim().countStartingWith("request POST /api/config"), 1u);
    EXPECT_EQ(sim().countStartingWith("request GET /api/dial"), 0u);
}

// A phone on IPv6, named by its address in brackets and its own port: it is reached there, learns
// the server's IPv6 address as its report address (a URL's host in brackets), and reports over
// IPv6 to the server, which listens on every address by default.
class PhoneRoadOverIpv6 : public PhoneRoad {
protected:
    void SetUp() override {
        server.writeFile("v6.json", simDefinition(std::to_string(freeTcpPort())));
        PhoneRoad::SetUp();
    }
    std::string serverIpAddress() const override { return ""; }
    std::vector<std::string> simOptions() const override { return {"--listen", "::1", "--extension", "201"}; }
    std::string phoneEntries() const override { return "phone 201@[::1]:" + simulator->portText() + " v6.json\n"; }
};

TEST_F(PhoneRoadOverIpv6, PhoneInBracketsIsDrivenAndReportsOverIpv6) {
    auto c = monitoring("201");
    EXPECT_TRUE(configuredToReportTo(sim(), "%5B%3A%3A1%5D", port)) << server.log();
    sim().command("ring 555");
    EXPECT_EQ(c->readLine(wait), incoming555);
    ASSERT_TRUE(c->send("MakeCall 201 556\r\n"));
    EXPECT_EQ(twoLines(*c), (std::vector<std::string>{"Delivered 201 newCall 556 201 556 \"\"\r\n",
                                                      "error_ind SUCCESS MakeCall\r\n"}));
    EXPECT_TRUE(sim().waitForLineWhere([](const std::string& line) {
        return line.rfind("notify http://[::1]:", 0) == 0;
    })) << server.log();
    EXPECT_TRUE(server.waitForLog(
        "[Address: ::1]" + incoming555.substr(0, incoming555.size() - 2) + " sent to client(s).", wait))
        << server.log();
}

// A phone that wants Basic authorisation gets the entry's user name and password with every request.
class PhoneRoadWithLogin : public PhoneRoad {
protected:
    std::vector<std::string> simOptions() const override {
        return {"--extension", "201", "--user", "admin", "--password", "s3cret:x"};
    }
    std::string phoneEntries() const override {
        return "phone 201@127.0.0.1 sim.json admin s3cret:x\nphone 204@127.0.0.1 sim.json\n"
               "phone 205@127.0.0.1 sim.json admin wrong\n";
    }
};

TEST_F(PhoneRoadWithLogin, OnlyTheRightLoginIsAccepted) {
    auto c = client();
    EXPECT_EQ(request(*c, "MonitorStart 204"), "error_ind NOCONNECTION MonitorStart\r\n");
    EXPECT_EQ(request(*c, "MonitorStart 205"), "error_ind NOCONNECTION MonitorStart\r\n");
    EXPECT_EQ(request(*c, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    ASSERT_TRUE(c->send("MakeCall 201 555\r\n"));
    EXPECT_EQ(twoLines(*c), (std::vector<std::string>{"Delivered 201 newCall 555 201 555 \"\"\r\n",
                                                      "error_ind SUCCESS MakeCall\r\n"}));
}

// Every request of a long run is answered by its own confirmation (a lost wake-up would leave a
// request waiting for its whole time-out), and the next one is free to go at once.
TEST_F(PhoneRoad, EachRequestOfALongRunIsAnsweredByItsConfirmation) {
    auto c = monitoring("201");
    sim().command("silent on");
    for (size_t round = 1; round <= 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(c->send("ClearConnection 201\r\n"));
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (sim().countStartingWith("request GET /api/hangup") < round &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        notify("extension=201&action=onHangUp&local=201&remote=555");
        std::string reply;
        while (reply.rfind("error_ind", 0) != 0) reply = c->readLine(wait).value_or("error_ind (none)");
        ASSERT_EQ(reply, "error_ind SUCCESS ClearConnection\r\n");
    }
}

long threadsOf(pid_t process) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

// Session threads serve one connection after another; a session starts with nothing of the
// connection its thread served before: no half line, no subscription, no waiting request.
TEST_F(PhoneRoad, ThreadsServeOneSessionAfterAnotherWithNothingKept) {
    constexpr size_t sessions = 30;
    size_t ended = 0;
    const auto serveOneAfterAnother = [&] {
        for (size_t i = 0; i < sessions; ++i) {
            SCOPED_TRACE(i);
            auto c = client();
            if (i % 2 == 0) {
                EXPECT_EQ(request(*c, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
                ASSERT_TRUE(c->send("STL")); // half a hello, then the client goes
            } else {
                EXPECT_EQ(request(*c, "I"), "error_ind ERROR UnknownCommand\r\n");
                EXPECT_EQ(request(*c, "MakeCall 201 555"), "error_ind NOMONITOR MakeCall\r\n");
            }
            c->close();
            ++ended;
            ASSERT_TRUE(eventually([&] { return countOf(server.log(), "[DEBUG] Communication ended.") >= ended; }))
                << server.log();
        }
    };
    // A pool may start a thread while the one that served the last session is still tidying up
    // (more often in a slow sanitizer build), so the first round may add a few; once the pools hold
    // what one session after another needs, a second round takes its threads from them.
    serveOneAfterAnother();
    const long warm = threadsOf(server.processId());
    serveOneAfterAnother();
    notify("extension=201&action=onIncomingCall&local=201&remote=555");
    EXPECT_TRUE(server.waitForLog(" sent to client(s).", wait));
    EXPECT_EQ(server.log().find("Couldn't send notification"), std::string::npos)
        << "a gone client was still subscribed";
    const long threads = threadsOf(server.processId());
    EXPECT_GT(warm, 0);
    EXPECT_LT(threads - warm, static_cast<long>(sessions / 2)) << "threads were not used again";
}

} // namespace

} // namespace telvina
