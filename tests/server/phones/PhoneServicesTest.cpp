// The service commands against the real server, with the desk-phone simulator as the phone: each
// confirmed by the phone's report with its event lines, unconfirmed until the time limit,
// refused without a request where the definition lacks it, and refused for bad words.
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "TcpClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto wait = 10s;
const std::string checkRequest = "request GET /api/status"; // the server's phone check, at any time

// examples/phonesim.json at the simulator's port, every confirmation awaited timeout seconds,
// without its auto-configuration where the simulator is to keep reporting for another extension,
// and without the services where it is to have the six requests only.
std::string simulatorPhone(int port, unsigned timeout, bool autoConfiguration, bool services = true) {
    std::ifstream in(std::string(TELVINA_SOURCE_DIR) + "/examples/phonesim.json");
    std::stringstream text;
    text << in.rdbuf();
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string source = text.str();
    if (!reader->parse(source.data(), source.data() + source.size(), &root, &errors)) ADD_FAILURE() << errors;
    root["port"] = std::to_string(port);
    for (const std::string& key : root.getMemberNames())
        if (root[key].isObject() && root[key].isMember("response_timeout")) root[key]["response_timeout"] = timeout;
    if (!autoConfiguration) root.removeMember("monitorAutoConfiguration");
    if (!services)
        for (const char* key :
             {"consultationCall", "alternateCall", "reconnectCall", "conferenceCall", "singleStepTransfer",
              "deflectCall", "doNotDisturbOn", "doNotDisturbOff", "forwardingOn", "forwardingOff", "generateDigits"})
            root.removeMember(key);
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

// A phone with none of the services; its forwarding knows the immediate type only.
std::string phoneWithoutServices(int port) {
    return R"({"port": ")" + std::to_string(port) + R"(", "protocol": "HTTP",
  "answerCall": {"method": "GET", "resource": "/api/answer", "response_timeout": 1},
  "forwardingOn": {"method": "GET", "resource": "/api/forward?number=$destinationNumber", "response_timeout": 1,
                   "forwarding_types": {"immediate": "always"}}})";
}

// What a client gets for one request: the lines before its reply, and the reply.
struct st_Answer {
    std::vector<std::string> events;
    std::string reply;
};

class ServiceTest {
protected:
    void stop() {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
        for (const char* report : {"runtime error", "Sanitizer"})
            EXPECT_EQ(server.errorOutput().find(report), std::string::npos) << server.errorOutput();
    }
    void start(const std::string& phones) {
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
            "\nproviderProtocol=HTTP\nproviderUsername=user\nserverIpAddress=127.0.0.1\nserverPort=" +
            std::to_string(port) + "\n" + phones);
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        ASSERT_TRUE(client.connect(port));
    }
    st_Answer answer(const std::string& line) {
        st_Answer got;
        if (!client.send(line + "\r\n")) return {{}, "(not sent)"};
        for (;;) {
            std::string next = client.readLine(wait).value_or("(none)\r\n");
            next.resize(next.size() - 2);
            if (next.rfind("error_ind", 0) == 0 || next == "(none)") {
                got.reply = next;
                return got;
            }
            got.events.push_back(next);
        }
    }
    // The simulator as the user at the phone, and the lines that gives the monitoring client.
    std::vector<std::string> atThePhone(const std::string& command, size_t lines) {
        sim.command(command);
        std::vector<std::string> got;
        for (size_t i = 0; i < lines; ++i) got.push_back(client.readLine(wait).value_or("(none)"));
        return got;
    }

    PhoneSim sim{{"--extension", "201"}};
    ServerFixture server;
    const int port = freeTcpPort();
    TcpClient client;
};

class PhoneServices : public ServiceTest, public ::testing::Test {
protected:
    void SetUp() override {
        server.writeFile("sim.json", simulatorPhone(sim.port(), 10, true));
        server.writeFile("slow.json", simulatorPhone(sim.port(), 1, false));
        server.writeFile("bare.json", phoneWithoutServices(sim.port()));
        start("phone 201@127.0.0.1 sim.json\nphone 202@127.0.0.1 slow.json\nphone 203@127.0.0.1 bare.json\n");
        for (const char* device : {"202", "203", "201"}) // 201 last: the simulator reports for it
            ASSERT_EQ(answer(std::string("MonitorStart ") + device).reply, "error_ind SUCCESS MonitorStart");
    }
    void TearDown() override { stop(); }
    // The simulator's requests so far, but the server's phone checks; its answer to an empty
    // command follows all of them.
    size_t requestsSoFar() {
        sim.command("");
        return sim.countStartingWith("request ") - sim.countStartingWith(checkRequest);
    }
};

struct st_Confirmed {
    const char* line;
    const char* request; // what the simulator is asked
    std::vector<std::string> events;
};

// In order: the simulator's calls go on from row to row. A call with 555 is up at the start.
TEST_F(PhoneServices, EachServiceIsConfirmedByThePhonesReportWithItsEventLines) {
    ASSERT_EQ(atThePhone("ring 555", 1).size(), 1u);
    ASSERT_EQ(atThePhone("answer", 1).size(), 1u);
    const st_Confirmed rows[] = {
        {"ConsultationCall 201 300",
         "/api/consult?number=300",
         {"Held 201 noCause 201", "Delivered 201 newCall 300 201 300 \"\""}},
        {"AlternateCall 201", "/api/alternate", {"Held 201 noCause 201"}},
        {"ReconnectCall 201",
         "/api/reconnect",
         {"ConnectionCleared 201 normalClearing 201 {}", "Retrieved 201 noCause 201"}},
        {"ConsultationCall 201 301",
         "/api/consult?number=301",
         {"Held 201 noCause 201", "Delivered 201 newCall 301 201 301 \"\""}},
        {"ConferenceCall 201", "/api/conference", {"Conferenced 201 noCause 201 {300, 301}"}},
        {"SingleStepTransfer 201 302",
         "/api/transfer?number=302",
         {"Held 201 noCause 201", "Transferred 201 noCause 201 301 {301, 302}"}},
        {"DeflectCall 201 +49400", "/api/deflect?number=%2B49400", {"Diverted 201 redirected 201 +49400"}},
        {"SetDoNotDisturb 201 on", "/api/dnd?state=on", {"DoNotDisturb 201 on"}},
        {"SetDoNotDisturb 201 off", "/api/dnd?state=off", {"DoNotDisturb 201 off"}},
        {"SetForwarding 201 immediate 500", "/api/forward?type=immediate&number=500", {"Forwarding 201 immediate 500"}},
        {"SetForwarding 201 noAnswer off", "/api/unforward?type=noAnswer", {"Forwarding 201 noAnswer off"}},
        {"GenerateDigits 201 12*#", "/api/digits?digits=12%2A%23", {}},
    };
    for (const st_Confirmed& row : rows) {
        SCOPED_TRACE(row.line);
        const std::string command = std::string(row.line).substr(0, std::string(row.line).find(' '));
        const st_Answer got = answer(row.line);
        EXPECT_EQ(got.events, row.events);
        EXPECT_EQ(got.reply, "error_ind SUCCESS " + command);
        EXPECT_TRUE(sim.waitForLine(std::string("request GET ") + row.request));
    }
}

// The simulator carries the requests out but reports nothing (or refuses the digits).
TEST_F(PhoneServices, WithoutTheReportTheRequestRunsOutAtItsTimeLimit) {
    sim.command("silent on");
    const char* lines[] = {"ConsultationCall 202 300", "AlternateCall 202",          "ReconnectCall 202",
                           "ConferenceCall 202",       "SingleStepTransfer 202 302", "DeflectCall 202 400",
                           "SetDoNotDisturb 202 on",   "SetForwarding 202 busy 500", "SetForwarding 202 busy off"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        const size_t before = requestsSoFar();
        const st_Answer got = answer(line);
        EXPECT_EQ(got.reply,
                  "error_ind UNAVAILABLEREQUEST " + std::string(line).substr(0, std::string(line).find(' ')));
        EXPECT_TRUE(got.events.empty());
        EXPECT_EQ(requestsSoFar(), before + 1);
    }
    sim.command("status 500");
    EXPECT_EQ(answer("GenerateDigits 202 5").reply, "error_ind UNAVAILABLEREQUEST GenerateDigits");
}

struct st_Refused {
    const char* line;
    const char* reply;
};

// Nothing reaches the phone for any of these.
TEST_F(PhoneServices, RequestsTheDefinitionLacksOrWithBadWordsAreRefusedUnsent) {
    const st_Refused rows[] = {
        {"ConsultationCall 203 300", "error_ind INVALIDDEVICEFEATURE ConsultationCall"}, // nor hold and dial
        {"AlternateCall 203", "error_ind INVALIDDEVICEFEATURE AlternateCall"},
        {"ReconnectCall 203", "error_ind INVALIDDEVICEFEATURE ReconnectCall"},
        {"ConferenceCall 203", "error_ind INVALIDDEVICEFEATURE ConferenceCall"},
        {"SingleStepTransfer 203 302", "error_ind INVALIDDEVICEFEATURE SingleStepTransfer"},
        {"DeflectCall 203 400", "error_ind INVALIDDEVICEFEATURE DeflectCall"},
        {"SetDoNotDisturb 203 on", "error_ind INVALIDDEVICEFEATURE SetDoNotDisturb"},
        {"SetDoNotDisturb 203 off", "error_ind INVALIDDEVICEFEATURE SetDoNotDisturb"},
        {"SetForwarding 203 busy 500", "error_ind INVALIDFORWARDINGFEATURE SetForwarding"}, // immediate only
        {"SetForwarding 203 immediate off", "error_ind INVALIDDEVICEFEATURE SetForwarding"},
        {"GenerateDigits 203 5", "error_ind INVALIDDEVICEFEATURE GenerateDigits"},
        {"ConsultationCall 201", "error_ind INVALPARAM ConsultationCall"},
        {"ConsultationCall 201 300 301", "error_ind INVALPARAM ConsultationCall"},
        {"DeflectCall 201 ", "error_ind INVALPARAM DeflectCall"},
        {"AlternateCall 201 300", "error_ind INVALPARAM AlternateCall"},
        {"ConferenceCall", "error_ind INVALPARAM ConferenceCall"},
        {"SetDoNotDisturb 201 yes", "error_ind INVALPARAM SetDoNotDisturb"},
        {"SetDoNotDisturb 201", "error_ind INVALPARAM SetDoNotDisturb"},
        {"SetForwarding 201 busy", "error_ind INVALPARAM SetForwarding"},
        {"SetForwarding 201 always 500", "error_ind INVALIDFORWARDINGFEATURE SetForwarding"},
        {"GenerateDigits 201 12a", "error_ind INVALPARAM GenerateDigits"},
        {"GenerateDigits 201 1+2", "error_ind INVALPARAM GenerateDigits"},
        {"GenerateDigits 201 ", "error_ind INVALPARAM GenerateDigits"},
        {"SetDoNotDisturb 204 on", "error_ind NOMONITOR SetDoNotDisturb"},
    };
    const size_t before = requestsSoFar();
    for (const st_Refused& row : rows) {
        SCOPED_TRACE(row.line);
        const st_Answer got = answer(row.line);
        EXPECT_EQ(got.reply, row.reply);
        EXPECT_TRUE(got.events.empty());
    }
    EXPECT_EQ(requestsSoFar(), before);
}

// The phone's own switches, with no request waiting: the state comes from the report, the
// forwarding's type is not known.
TEST_F(PhoneServices, ReportsWithoutARequestTellWhatThePhoneKnows) {
    EXPECT_EQ(atThePhone("dnd on", 1), std::vector<std::string>{"DoNotDisturb 201 on\r\n"});
    EXPECT_EQ(atThePhone("forward 600", 1), std::vector<std::string>{"Forwarding 201 unknown 600\r\n"});
    EXPECT_EQ(atThePhone("forward off", 1), std::vector<std::string>{"Forwarding 201 unknown off\r\n"});
}

// With its own consultation request or without it (then HoldCall and MakeCall), the consultation
// call is what a TransferCall then joins the held call with.
class ConsultationCall : public ServiceTest, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        server.writeFile("sim.json", simulatorPhone(sim.port(), 10, true, GetParam()));
        start("phone 201@127.0.0.1 sim.json\n");
        ASSERT_EQ(answer("MonitorStart 201").reply, "error_ind SUCCESS MonitorStart");
    }
    void TearDown() override { stop(); }
};

TEST_P(ConsultationCall, HoldsTheCallDialsAndBecomesTheTransferTarget) {
    ASSERT_EQ(atThePhone("ring 555", 1).size(), 1u);
    ASSERT_EQ(atThePhone("answer", 1).size(), 1u);
    const st_Answer consulted = answer("ConsultationCall 201 300");
    EXPECT_EQ(consulted.events,
              (std::vector<std::string>{"Held 201 noCause 201", "Delivered 201 newCall 300 201 300 \"\""}));
    EXPECT_EQ(consulted.reply, "error_ind SUCCESS ConsultationCall");
    sim.command("");
    std::vector<std::string> requests;
    for (const std::string& line : sim.lines())
        if (line.rfind("request GET ", 0) == 0 && line != checkRequest) requests.push_back(line.substr(12));
    const std::vector<std::string> expected = GetParam()
                                                  ? std::vector<std::string>{"/api/consult?number=300"}
                                                  : std::vector<std::string>{"/api/hold", "/api/dial?number=300"};
    EXPECT_EQ(requests, expected);
    // The phone's hold report confirms the TransferCall; its transfer report may come before the
    // reply or after it.
    const st_Answer transferred = answer("TransferCall 201");
    EXPECT_EQ(transferred.reply, "error_ind SUCCESS TransferCall");
    std::vector<std::string> events = transferred.events;
    if (events.size() == 1) {
        const std::string next = client.readLine(wait).value_or("(none)\r\n");
        events.push_back(next.substr(0, next.size() - 2));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"Held 201 noCause 201", "Transferred 201 noCause 201 555 {555, 300}"}));
}

INSTANTIATE_TEST_SUITE_P(Definitions, ConsultationCall, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ItsOwnRequest" : "HoldAndDial"; });

} // namespace

} // namespace telvina
