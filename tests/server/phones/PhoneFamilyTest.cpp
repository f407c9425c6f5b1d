// Every shipped phone definition drives its family in the desk-phone simulator through the real
// server: monitoring with the definition's auto-configuration (or the phone's provisioned action
// URLs), then each call-control request confirmed by the phone's report.
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto wait = 5s;

struct st_Family {
    const char* name;               // the simulator's family, and the example file's name
    bool provisioned;               // the action URLs come from provisioning, not from monitoring
    std::vector<std::string> login; // the simulator's login options
    bool holdKey;                   // hold and retrieve are one key that toggles
};

// The example definition with the simulator's port in place of the phone's standard one.
std::string exampleFor(const std::string& name, int port) {
    std::ifstream in(std::string(TELVINA_SOURCE_DIR) + "/examples/" + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    return std::regex_replace(text.str(), std::regex(R"("port": "[0-9]+")"),
                              "\"port\": \"" + std::to_string(port) + "\"", std::regex_constants::format_first_only);
}

class PhoneFamily : public ::testing::TestWithParam<st_Family> {
protected:
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
        for (const char* report : {"runtime error", "Sanitizer"})
            EXPECT_EQ(server.errorOutput().find(report), std::string::npos) << server.errorOutput();
    }
    // The reply to line, past the event lines that come before it.
    std::string replyOf(TcpClient& client, const std::string& line) {
        if (!client.send(line + "\r\n")) return "(not sent)";
        for (int i = 0; i < 4; ++i) {
            const std::string next = client.readLine(wait).value_or("(none)");
            if (next.rfind("error_ind", 0) == 0) return next;
        }
        return "(no reply)";
    }

    ServerFixture server;
};

TEST_P(PhoneFamily, ExampleDefinitionDrivesThePhoneThroughEveryRequest) {
    const st_Family& family = GetParam();
    const int port = freeTcpPort();
    std::vector<std::string> options{"--family", family.name, "--extension", "201"};
    if (family.provisioned) options.insert(options.end(), {"--notify", "http://127.0.0.1:" + std::to_string(port)});
    options.insert(options.end(), family.login.begin(), family.login.end());
    PhoneSim phone(options);
    server.writeFile(std::string(family.name) + ".json", exampleFor(family.name, phone.port()));
    server.writeConfig("providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
                       "\nproviderProtocol=HTTP\nproviderUsername=user\nserverAllowedClients=any\n"
                       "serverIpAddress=127.0.0.1\nserverPort=" +
                       std::to_string(port) + "\nphone 201@127.0.0.1 " + family.name + ".json admin pa55&word\n");
    ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_EQ(replyOf(client, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    if (family.holdKey) {
        // With nothing held the key would hold: it is not pressed. The simulator's answer to an empty
        // command comes after its lines about every request it has had.
        phone.command("");
        ASSERT_TRUE(phone.waitForLine("done "));
        const size_t requests = phone.countStartingWith("request ");
        EXPECT_EQ(replyOf(client, "RetrieveCall 201"), "error_ind NOCALL RetrieveCall\r\n");
        phone.command(" ");
        ASSERT_TRUE(phone.waitForLine("done  "));
        EXPECT_EQ(phone.countStartingWith("request "), requests);
    }
    for (const char* line : {"MakeCall 201 555", "AnswerCall 201", "HoldCall 201", "RetrieveCall 201",
                             "TransferCall 201", "ClearConnection 201"}) {
        const std::string command = std::string(line).substr(0, std::string(line).find(' '));
        EXPECT_EQ(replyOf(client, line), "error_ind SUCCESS " + command + "\r\n") << server.log();
    }
    EXPECT_EQ(server.log().find("refused"), std::string::npos) << server.log();
}

const std::vector<std::string> basicLogin{"--user", "admin", "--password", "pa55&word"};
const std::vector<std::string> digestLogin{"--user", "admin", "--password", "pa55&word", "--auth", "digest"};

INSTANTIATE_TEST_SUITE_P(Examples, PhoneFamily,
                         ::testing::Values(st_Family{"phonesim", false, basicLogin, false},
                                           st_Family{"snom", false, digestLogin, true},
                                           st_Family{"yealink", true, basicLogin, true},
                                           st_Family{"grandstream", true, basicLogin, false},
                                           st_Family{"fanvil", true, digestLogin, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
