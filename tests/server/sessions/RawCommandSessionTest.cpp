// Raw commands against the real server whose provider takes the request and never answers: they
// run beside the session's other lines, at most four at once per connection, sixteen per address
// and 256 in the server, also when their connections have closed; a session that ends while they
// run ends cleanly.
#include "LocalHttpServer.h"
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "TcpClient.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto lineWait = 5s;
const std::string rawCommand = R"({"method":"GET","resource":"/calls"})";
const std::string rawRefused = "error_ind ERROR RawCommand\r\n";

long threadsOf(pid_t process) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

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
        // The churn's connections may all be open at once on a loaded machine: more than the default
        // cap of clients per address, whose refusals would end no session.
        server.writeConfig("providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + provider->portText() +
                           "\nproviderProtocol=HTTP\nserverIpAddress=127.0.0.1\nserverLogLevel=debug\n"
                           "serverMaxClientsPerAddress=1024\nserverPort=" +
                           std::to_string(port) + "\nphone 201@127.0.0.1 sim.json\n");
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
    void stallRawCommands(size_t count) { stallRawCommands(client, count); }
    void stallRawCommands(TcpClient& from, size_t count) {
        const size_t before = provider->requestCount();
        for (size_t i = 0; i < count; ++i) ASSERT_TRUE(from.send(rawCommand + "\r\n"));
        ASSERT_TRUE(eventually([&] { return provider->requestCount() >= before + count; }, lineWait));
    }
    // Clients from source, four commands each, until the provider holds count commands from there.
    void fillFrom(const std::string& source, size_t count, std::vector<std::unique_ptr<TcpClient>>& clients) {
        for (size_t held = 0; held < count; held += 4) {
            clients.push_back(std::make_unique<TcpClient>());
            ASSERT_TRUE(clients.back()->connect(port, source));
            stallRawCommands(*clients.back(), std::min<size_t>(4, count - held));
        }
    }
    std::string rawReplyFrom(const std::string& source) {
        TcpClient from;
        if (!from.connect(port, source) || !from.send(rawCommand + "\r\n")) return "(send failed)";
        return from.readLine(lineWait).value_or("(no reply)");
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
    ASSERT_TRUE(server.waitForLog("[DEBUG] Communication ended.", lineWait));
    provider.reset(); // the commands end; their replies find the client gone
    TcpClient next;
    ASSERT_TRUE(next.connect(port));
    EXPECT_EQ(next.send("STLI\r\n") ? next.readLine(lineWait) : std::nullopt,
              "error_ind SUCCESS STLI;Version=1;DeviceInformation=Standard\r\n");
    EXPECT_TRUE(
        eventually([&] { return countOf(server.log(), "[ERROR] The provider closed the connection") == 3; }, lineWait))
        << server.log();
}

// Closing the connection frees none of its commands' slots: a churn of connect, four commands,
// close leaves sixteen commands at the provider, not four per cycle, and the server's threads
// stay few.
TEST_F(RawCommandSession, CommandsOfClosedConnectionsStillCountTowardTheirAddress) {
    constexpr size_t cycles = 300;
    const std::string fourCommands =
        rawCommand + "\r\n" + rawCommand + "\r\n" + rawCommand + "\r\n" + rawCommand + "\r\n";
    for (size_t i = 0; i < cycles; ++i) {
        TcpClient churn;
        ASSERT_TRUE(churn.connect(port));
        ASSERT_TRUE(churn.send(fourCommands));
    }
    ASSERT_TRUE(eventually([&] { return countOf(server.log(), "[DEBUG] Communication ended.") >= cycles; }, 30s))
        << countOf(server.log(), "[DEBUG] Communication ended.");
    EXPECT_EQ(provider->connectionCount(), 16u);
    // Sixteen commands and at most sixteen sessions waiting for theirs, once the pool's threads that
    // served the burst have ended (after ten idle seconds); not five threads a cycle.
    EXPECT_TRUE(eventually([&] { return threadsOf(server.processId()) < 64; }, 20s))
        << threadsOf(server.processId()) << " threads";

    // Over its address's quota a command is refused at once, also on the connection that has none
    // running; another address has a quota of its own.
    EXPECT_EQ(request(rawCommand), rawRefused);
    EXPECT_TRUE(
        server.waitForLog("[INCOMING][WARNING] 16 raw commands from this address still run; refused.", lineWait));
    TcpClient other;
    ASSERT_TRUE(other.connect(port, "127.0.0.2"));
    stallRawCommands(other, 1);
    EXPECT_EQ(provider->connectionCount(), 17u);
}

TEST_F(RawCommandSession, TheServerRunsAtMost256CommandsOfAllAddresses) {
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int address = 1; address <= 16; ++address) fillFrom("127.0.1." + std::to_string(address), 16, clients);
    ASSERT_EQ(provider->requestCount(), 256u);
    EXPECT_EQ(rawReplyFrom("127.0.2.1"), rawRefused);
    EXPECT_TRUE(server.waitForLog("[INCOMING][WARNING] 256 raw commands of all clients still run; refused.", lineWait));
    EXPECT_EQ(provider->requestCount(), 256u);
    // A command that is answered without the provider needs no slot.
    EXPECT_EQ(request("{"), "error_ind ERROR RawCommand server\r\n");
}

} // namespace

} // namespace telvina
