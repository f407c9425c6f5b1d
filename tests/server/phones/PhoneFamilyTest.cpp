// Every shipped phone definition drives its family in the desk-phone simulator through the real
// server: monitoring with the definition's auto-configuration (or the phone's provisioned action
// URLs), then each call-control request and each service the definition has confirmed by the
// phone's report; the services it lacks are refused.
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto wait = 5s;

struct st_Family {
    const char* name;               // the simulator's family, and the example file's name
    bool provisioned;               // the action URLs come from provisioning, not from monitoring
    std::vector<std::string> login; // the simulator's login options
    bool holdKey;                   // hold and retrieve are one key that toggles
    std::set<std::string> services; // the service commands its definition has requests for
    bool dndKey = false;            // do-not-disturb on and off are one key that toggles
};

// The example definition with the simulator's port in place of the phone's standard one.
std::string exampleFor(const std::string& name, int port) {
    std::ifstream in(std::string(TELVINA_SOURCE_DIR) + "/examples/" + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    std::string definition = text.str();
    const std::string key = "\"port\": \"";
    const size_t value = definition.find(key) + key.size();
    return definition.replace(value, definition.find('"', value) - value, std::to_string(port));
}

// One line of each service command, in an order the simulator's calls can follow; forwarding
// once per type. The second consultation is for the conference: a phone without one has no use
// for it.
struct st_ServiceLine {
    const char* line;
    const char* onlyWith; // a service without which the line is not sent; null: always sent
};
const st_ServiceLine serviceLines[] = {
    {"ConsultationCall 201 300", nullptr},   {"AlternateCall 201", nullptr},
    {"ReconnectCall 201", nullptr},          {"ConsultationCall 201 301", "ConferenceCall"},
    {"ConferenceCall 201", nullptr},         {"SingleStepTransfer 201 302", nullptr},
    {"DeflectCall 201 400", nullptr},        {"SetDoNotDisturb 201 on", nullptr},
    {"SetDoNotDisturb 201 off", nullptr},    {"SetForwarding 201 immediate 500", nullptr},
    {"SetForwarding 201 busy 501", nullptr}, {"SetForwarding 201 noAnswer 502", nullptr},
    {"SetForwarding 201 busy off", nullptr}, {"GenerateDigits 201 12*#", nullptr}};

std::string commandOf(const std::string& line) { return line.substr(0, line.find(' ')); }

class PhoneFamily : public ::testing::TestWithParam<st_Family> {
protected:
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
        for (const char* report : {"runtime error", "Sanitizer"})
            EXPECT_EQ(server.errorOutput().find(report), std::string::npos) << server.errorOutput();
    }
    // The simulator of the family, the server with its example definition, and a client that
    // monitors the phone.
    void startFamily(const st_Family& family) {
        const int port = freeTcpPort();
        std::vector<std::string> options{"--family", family.name, "--extension", "201"};
        if (family.provisioned) options.insert(options.end(), {"--notify", "http://127.0.0.1:" + std::to_string(port)});
        options.insert(options.end(), family.login.begin(), family.login.end());
        phone = std::make_unique<PhoneSim>(options);
        server.writeFile(std::string(family.name) + ".json", exampleFor(family.name, phone->port()));
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
            "\nproviderProtocol=HTTP\nproviderUsername=user\nserverAllowedClients=any\n"
            "serverIpAddress=127.0.0.1\nserverPort=" +
            std::to_string(port) + "\nphone 201@127.0.0.1 " + family.name + ".json admin pa55&word\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        ASSERT_TRUE(client.connect(port));
        EXPECT_EQ(replyOf(client, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    }
    // The simulator's requests so far, but the server's phone checks; its answer to an empty
    // command comes after its lines about every request it has had.
    size_t requestsSoFar() {
        phone->command("");
        return phone->countStartingWith("request ") - phone->countStartingWith("request GET /api/status");
    }
    // The reply to line, past the event lines that come before it.
    std::string replyOf(TcpClient& client, const std::string& line) {
        if (!client.send(line + "\r\n")) return "(not sent)";
        for (int i = 0; i < 8; ++i) {
            const std::string next = client.readLine(wait).value_or("(none)");
            if (next.rfind("error_ind", 0) == 0) return next;
        }
        return "(no reply)";
    }

    ServerFixture server;
    std::unique_ptr<PhoneSim> phone;
    TcpClient client;
};

TEST_P(PhoneFamily, ExampleDefinitionDrivesThePhoneThroughEveryRequest) {
    const st_Family& family = GetParam();
    startFamily(family);
    if (family.holdKey) {
        // With nothing held the key would hold: it is not pressed.
        const size_t requests = requestsSoFar();
        EXPECT_EQ(replyOf(client, "RetrieveCall 201"), "error_ind NOCALL RetrieveCall\r\n");
        EXPECT_EQ(requestsSoFar(), requests);
    }
    for (const char* line : {"MakeCall 201 555", "AnswerCall 201", "HoldCall 201", "RetrieveCall 201",
                             "TransferCall 201", "ClearConnection 201"}) {
        const std::string command = std::string(line).substr(0, std::string(line).find(' '));
        EXPECT_EQ(replyOf(client, line), "error_ind SUCCESS " + command + "\r\n") << server.log();
    }
    EXPECT_EQ(server.log().find("refused"), std::string::npos) << server.log();
}

// A call with 555 is up first. A consultation needs no request of its own: without one the phone
// holds the call and dials.
TEST_P(PhoneFamily, ExampleDefinitionDrivesThePhoneThroughEveryServiceItHas) {
    const st_Family& family = GetParam();
    startFamily(family);
    // Each report is in before the next request is sent.
    for (const char* command : {"ring 555", "answer"}) {
        phone->command(command);
        EXPECT_TRUE(client.readLine(wait).has_value());
    }
    for (const auto& [line, onlyWith] : serviceLines) {
        if (onlyWith != nullptr && family.services.count(onlyWith) == 0) continue;
        SCOPED_TRACE(line);
        const std::string command = commandOf(line);
        const bool has = family.services.count(command) != 0 || command == "ConsultationCall";
        const size_t requests = requestsSoFar();
        EXPECT_EQ(replyOf(client, line),
                  "error_ind " + std::string(has ? "SUCCESS " : "INVALIDDEVICEFEATURE ") + command + "\r\n")
            << server.log();
        EXPECT_EQ(requestsSoFar() > requests, has);
        if (family.dndKey && std::string(line).ends_with(" on")) {
            // On already: the key would turn it off, so it is not pressed.
            const size_t pressed = requestsSoFar();
            EXPECT_EQ(replyOf(client, line), "error_ind SUCCESS SetDoNotDisturb\r\n");
            EXPECT_EQ(requestsSoFar(), pressed);
        }
    }
    EXPECT_EQ(server.log().find("refused"), std::string::npos) << server.log();
}

const std::vector<std::string> basicLogin{"--user", "admin", "--password", "pa55&word"};
const std::vector<std::string> digestLogin{"--user", "admin", "--password", "pa55&word", "--auth", "digest"};
const std::set<std::string> everyService{"ConsultationCall", "AlternateCall",      "ReconnectCall",
                                         "ConferenceCall",   "SingleStepTransfer", "DeflectCall",
                                         "SetDoNotDisturb",  "SetForwarding",      "GenerateDigits"};

INSTANTIATE_TEST_SUITE_P(
    Examples, PhoneFamily,
    ::testing::Values(
        st_Family{"phonesim", false, basicLogin, false, everyService},
        st_Family{"snom", false, digestLogin, true, {"SetDoNotDisturb", "SetForwarding", "GenerateDigits"}, true},
        st_Family{"yealink", true, basicLogin, true, {"SetDoNotDisturb", "SetForwarding"}},
        st_Family{"grandstream", true, basicLogin, false, {}}, st_Family{"fanvil", true, digestLogin, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

} // namespace telvina
