// Raw commands against the real server whose provider takes the request and never answers: they
// run beside the session's other lines, at most four at once per connection, and a session that
// ends while they run ends cleanly.
#include "LocalHttpServer.h"
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "TcpClient.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto lineWait = 5s;
const std::string rawCommand = R"({"method":"GET","resource":"/calls"})";

// A phone that confirms at once: the simulator's requests, no auto-configuration.
std::string simDefinition(const std::string& simPort) {
    return R"({"port": ")" + simPort + R"(", "protocol": "HTTP",
  "makeCall": {"method": "GET", "resource": "/api/dial?number=$destinationNumber", "response_timeout": 10},
  "clearConnection": {"method": "GET", "resource": "/api/hangup", "response_timeout": 10},
  "monitorAutoConfiguration": {"urls": {"method": "POST", "resource": "/api/config",
    "body": {"onCalling": "http://$serverUrl/?extension=$number&action=onCalling&local=$local&remote=$remote",
             "onHangUp": "http://$serverUrl/?extension=$number&action=onHangUp&local=$local&remote=$remote"}}}})";
}

class RawCommandSession : public ::testing::Test {
protected:
    void SetUp() override {
        provider = std::make_unique<LocalHttpServer>();
        provider->setMode(LocalHttpServer::Mode::stallAfterRequest);
        port = freeTcpPort();
        server.writeFile("sim.json", simDefinition(sim.portText()));
        server.writeConfig("providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + provider->portText() +
                           "\nproviderProtocol=HTTP\nserverIpAddress=127.0.0.1\nserverPort=" + std::to_string(port) +
                           "\nphone 201@127.0.0.1 sim.json\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        ASSERT_TRUE(client.connect(port));
        ASSERT_EQ(request("MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    }
    void TearDown() override {
        EXPECT_TRUE(server.running());
        server.stop();
    }
    std::string request(const std::string& line) {
        if (!client.send(line + "\r\n")) return "(send failed)";
        return client.readLine(lineWait).value_or("(no reply)");
    }
    // Sends count raw commands and waits until the provider holds each of them.
    void stallRawCommands(size_t count) {
        const size_t before = provider->requestCount();
        for (size_t i = 0; i < count; ++i) ASSERT_TRUE(client.send(rawCommand + "\r\n"));
        ASSERT_TRUE(eventually([&] { return provider->requestCount() >= before + count; }, lineWait));
    }

    PhoneSim sim{{"--extension", "201"}};
    std::unique_ptr<LocalHttpServer> provider;
    ServerFixture server;
    TcpClient client;
    int port = 0;
};

TEST_F(RawCommandSession, CallControlIsNotHeldUpByAProviderThatDoesNotAnswer) {
    stallRawCommands(1);
    // Answered at once (Delivered line and reply, either way round), not after the provider's time limit.
    std::vector<std::string> got;
    ASSERT_TRUE(client.send("MakeCall 201 555\r\n"));
    for (int i = 0; i < 2; ++i) got.push_back(client.readLine(lineWait).value_or("(none)"));
    EXPECT_NE(std::find(got.begin(), got.end(), "error_ind SUCCESS MakeCall\r\n"), got.end());
    EXPECT_TRUE(sim.waitForLine("request GET /api/dial?number=555"));
    got.clear();
    ASSERT_TRUE(client.send("ClearConnection 201\r\n"));
    for (int i = 0; i < 2; ++i) got.push_back(client.readLine(lineWait).value_or("(none)"));
    EXPECT_NE(std::find(got.begin(), got.end(), "error_ind SUCCESS ClearConnection\r\n"), got.end());

    // The provider goes away: the raw command's reply follows on the same connection.
    provider.reset();
    EXPECT_EQ(client.readLine(lineWait), "error_ind ERROR RawCommand\r\n");
    EXPECT_TRUE(server.waitForLog("[ERROR] The provider closed the connection without an answer.", lineWait))
        << server.log();
}

TEST_F(RawCommandSession, AFifthRunningCommandIsRefused) {
    stallRawCommands(4);
    EXPECT_EQ(request(rawCommand), "error_ind ERROR RawCommand\r\n");
    EXPECT_EQ(provider->requestCount(), 4u);
    EXPECT_TRUE(
        server.waitForLog("[INCOMING][WARNING] 4 raw commands of this connection still run; refused.", lineWait));
    // Another connection has its own four.
    TcpClient other;
    ASSERT_TRUE(other.connect(port));
    ASSERT_TRUE(other.send(rawCommand + "\r\n"));
    EXPECT_TRUE(eventually([&] { return provider->requestCount() == 5; }, lineWait));
    EXPECT_EQ(request("STLI"), "error_ind SUCCESS STLI;Version=1;DeviceInformation=Standard\r\n");
}

TEST_F(RawCommandSession, SessionEndingWhileCommandsRunEndsCleanly) {
    stallRawCommands(3);
    client.close();
    ASSERT_TRUE(server.waitForLog("[INFO] Communication ended.", lineWait));
    provider.reset(); // the commands end; their replies find the client gone
    TcpClient next;
    ASSERT_TRUE(next.connect(port));
    EXPECT_EQ(next.send("STLI\r\n") ? next.readLine(lineWait) : std::nullopt,
              "error_ind SUCCESS STLI;Version=1;DeviceInformation=Standard\r\n");
    EXPECT_TRUE(
        eventually([&] { return countOf(server.log(), "[ERROR] The provider closed the connection") == 3; }, lineWait))
        << server.log();
}

} // namespace
