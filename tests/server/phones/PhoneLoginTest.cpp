// The phone's login and its hold key, against the real server with the desk-phone simulator as
// the phone: Digest logins answered after the phone's challenge, refusals named in the log once,
// and a hold key that toggles never sent where it would do the opposite of the request.
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto wait = 5s;

class PhoneLogin : public ::testing::Test {
protected:
    // Starts the simulator with options and the server with phone 201 on it, logging in with the
    // entry's "USER PASSWORD"; definitionOf, when given, makes the definition for the simulator's port.
    void startWith(const std::vector<std::string>& options, const std::string& entryLogin,
                   const std::function<std::string(int)>& definitionOf = nullptr) {
        simulator = std::make_unique<PhoneSim>(options);
        port = freeTcpPort();
        server.writeFile("sim.json",
                         definitionOf ? definitionOf(simulator->port()) : simulatorDefinition(simulator->port(), 10));
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
            "\nproviderProtocol=HTTP\nproviderUsername=user\nserverAllowedClients=any\n"
            "serverIpAddress=127.0.0.1\nserverPort=" +
            std::to_string(port) + "\nphone 201@127.0.0.1 sim.json " + entryLogin + "\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        ASSERT_TRUE(client.connect(port));
    }
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
        for (const char* report : {"runtime error", "Sanitizer"})
            EXPECT_EQ(server.errorOutput().find(report), std::string::npos) << server.errorOutput();
    }
    std::string request(const std::string& line) {
        if (!client.send(line + "\r\n")) return "(not sent)";
        return client.readLine(wait).value_or("(none)");
    }
    // The reply among the next two lines (the request's event line may come before or after it).
    std::string replyOf(const std::string& line) {
        if (!client.send(line + "\r\n")) return "(not sent)";
        for (int i = 0; i < 2; ++i) {
            const std::string next = client.readLine(wait).value_or("(none)");
            if (next.rfind("error_ind", 0) == 0) return next;
        }
        return "(no reply)";
    }
    // A phone's report, sent from this machine as the simulator would send it.
    void notify(const std::string& action) {
        TcpClient phone;
        ASSERT_TRUE(phone.connect(port));
        ASSERT_TRUE(phone.send("GET /?extension=201&action=" + action +
                               "&local=201&remote=555 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(phone.readUntilClosed(wait), httpOkReply);
    }

    std::unique_ptr<PhoneSim> simulator;
    ServerFixture server;
    TcpClient client;
    int port = 0;
};

class DigestPhone : public PhoneLogin, public ::testing::WithParamInterface<const char*> {};

TEST_P(DigestPhone, IsDialledAnsweredAndCleared) {
    startWith({"--user", "admin", "--password", "s3cr\"et", "--auth", "digest", "--algorithm", GetParam()},
              "admin s3cr\"et");
    EXPECT_EQ(request("MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    EXPECT_EQ(replyOf("MakeCall 201 555"), "error_ind SUCCESS MakeCall\r\n");
    EXPECT_EQ(replyOf("AnswerCall 201"), "error_ind SUCCESS AnswerCall\r\n");
    EXPECT_EQ(replyOf("ClearConnection 201"), "error_ind SUCCESS ClearConnection\r\n");
    const std::string log = server.log();
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Algorithms, DigestPhone, ::testing::Values("MD5", "SHA-256"));

struct st_Refusal {
    std::vector<std::string> options;
    const char* entryLogin;
    const char* forcedStatus; // a status the simulator answers every request with, or nullptr
    const char* logged;
};

class RefusedLogin : public PhoneLogin, public ::testing::WithParamInterface<st_Refusal> {};

TEST_P(RefusedLogin, IsLoggedOncePerPhoneUntilItChanges) {
    const st_Refusal& c = GetParam();
    startWith(c.options, c.entryLogin);
    if (c.forcedStatus) simulator->command(std::string("status ") + c.forcedStatus);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(request("MonitorStart 201"), "error_ind NOCONNECTION MonitorStart\r\n");
    ASSERT_TRUE(server.waitForLog(c.logged, wait)) << server.log();
    const std::string log = server.log();
    EXPECT_EQ(countOf(log, "refused the request"), 1u) << log;
    EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
    EXPECT_EQ(log.find("right"), std::string::npos) << log;
    if (c.forcedStatus) {
        // The phone takes the login again: that is logged, and a new refusal would be again.
        simulator->command("status 200");
        EXPECT_EQ(request("MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
        EXPECT_TRUE(server.waitForLog("Phone 201 takes its login again", wait)) << server.log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Phones, RefusedLogin,
    ::testing::Values(st_Refusal{{"--user", "admin", "--password", "right", "--auth", "digest"},
                                 "admin wrong",
                                 nullptr,
                                 "Phone 201 refused the request with Digest login, HTTP 401"},
                      st_Refusal{{"--user", "admin", "--password", "right"},
                                 "admin wrong",
                                 nullptr,
                                 "Phone 201 refused the request with Basic login, HTTP 401"},
                      st_Refusal{{"--user", "admin", "--password", "right"},
                                 "",
                                 nullptr,
                                 "Phone 201 refused the request with no login, HTTP 401"},
                      st_Refusal{
                          {}, "admin right", "403", "Phone 201 refused the request with Basic login, HTTP 403"}));

// A definition whose hold and retrieve are the simulator's hold request, as on a phone with one
// hold key; the simulator stays silent and the test reports for it.
std::string toggleDefinition(int simulatorPort) {
    return R"({"port": ")" + std::to_string(simulatorPort) + R"(", "protocol": "HTTP",
  "makeCall": {"method": "GET", "resource": "/api/dial?number=$destinationNumber", "response_timeout": 10},
  "holdCall": {"method": "GET", "resource": "/api/hold", "response_timeout": 10},
  "retrieveCall": {"method": "GET", "resource": "/api/hold", "response_timeout": 10}})";
}

TEST_F(PhoneLogin, ToggleKeyIsSentOnlyWhereItDoesWhatWasAsked) {
    startWith({}, "", toggleDefinition);
    ASSERT_EQ(request("MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    simulator->command("silent on");
    const auto holdKeys = [&] { return simulator->countStartingWith("request GET /api/hold"); };
    EXPECT_EQ(request("RetrieveCall 201"), "error_ind NOCALL RetrieveCall\r\n"); // nothing is held
    EXPECT_EQ(holdKeys(), 0u);

    ASSERT_TRUE(client.send("HoldCall 201\r\n"));
    ASSERT_TRUE(simulator->waitForLine("request GET /api/hold"));
    notify("onHoldCall");
    EXPECT_EQ(client.readLine(wait), "Held 201 noCause 201\r\n");
    EXPECT_EQ(client.readLine(wait), "error_ind SUCCESS HoldCall\r\n");
    EXPECT_EQ(request("HoldCall 201"), "error_ind NOCALL HoldCall\r\n"); // held, and no other call
    EXPECT_EQ(holdKeys(), 1u);

    ASSERT_TRUE(client.send("RetrieveCall 201\r\n"));
    ASSERT_TRUE(eventually([&] { return holdKeys() == 2; }));
    notify("onRetrieveCall");
    EXPECT_EQ(client.readLine(wait), "Retrieved 201 noCause 201\r\n");
    EXPECT_EQ(client.readLine(wait), "error_ind SUCCESS RetrieveCall\r\n");
    // Retrieved: nothing is held any more.
    EXPECT_EQ(request("RetrieveCall 201"), "error_ind NOCALL RetrieveCall\r\n");
    EXPECT_EQ(holdKeys(), 2u);
}

} // namespace

} // namespace telvina
