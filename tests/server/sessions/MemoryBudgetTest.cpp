// The one memory budget of the real server (serverMemoryBudgetMB=4 here): many clients each
// holding an unfinished line stay within it, a client whose line takes the total past it is the
// one closed, and the closures are logged once a minute with their count while a normal client is
// served throughout.
#include "LoopbackSocket.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using telvina::test::countOf;
using telvina::test::ServerFixture;
using telvina::test::TcpClient;

namespace {

constexpr auto replyWait = 10s;
// Lines are read in pieces of 1023 bytes and reported in steps of 8 KiB, so each light line is
// counted with its first nine pieces: 400 of them hold 3.7 MB, within the budget.
constexpr int lightClients = 400;
const std::string lightLine(9300, 'x');
const std::string heavyLine(1000 * 1024, 'y'); // with them: past 4 MB, yet within the line limit
// 400 clients are more than one address may open.
const std::string sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
const std::string budgetLine = "[WARNING] Memory budget of 4 MB (serverMemoryBudgetMB) passed: ";
const std::string unknownReply = "error_ind ERROR UnknownCommand\r\n";

class MemoryBudgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A phone whose address answers nothing: monitoring it needs no request to the phone.
        server.writeFile("phone.json",
                         R"({"port": ")" + std::to_string(telvina::test::freeTcpPort()) + R"(", "protocol": "HTTP"})");
        server.writeConfig("providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" +
                           std::to_string(telvina::test::freeTcpPort()) +
                           "\nproviderProtocol=HTTP\nserverMemoryBudgetMB=4\nserverPort=" + std::to_string(port) +
                           "\nphone 201@127.0.0.1 phone.json\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    }
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
    }

    // A client that sends heavyLine without its line end; true when the server closes it.
    bool heavyIsClosed() {
        TcpClient heavy;
        if (!heavy.connect(port)) return false;
        (void)heavy.send(heavyLine); // the server may reset it before all is sent
        return heavy.waitClosed(replyWait);
    }
    // True when no byte that a client sent waits unread in the server's sockets.
    bool allReadByServer() const {
        std::istringstream lines(telvina::test::establishedSocketsOf(port));
        for (std::string line; std::getline(lines, line);)
            if (line.find_first_not_of(' ') != std::string::npos && std::stol(line) != 0) return false;
        return true;
    }
    bool normalClientServed() {
        TcpClient normal;
        return normal.connect(port) && normal.send("STLI\r\n") &&
               normal.readLine(replyWait) == telvina::test::helloReply;
    }

    ServerFixture server;
    int port = telvina::test::freeTcpPort();
};

TEST_F(MemoryBudgetTest, TheConnectionHoldingTheMostIsClosedAndTheRestAreServed) {
    std::vector<std::unique_ptr<TcpClient>> light;
    for (int i = 0; i < lightClients; ++i) {
        light.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(light.back()->connect(port, sources[i % std::size(sources)])) << i;
        ASSERT_TRUE(light.back()->send(lightLine)) << i;
    }
    ASSERT_TRUE(normalClientServed());

    EXPECT_TRUE(heavyIsClosed());
    ASSERT_TRUE(server.waitForLog(budgetLine + "1 connection(s) holding the most closed.", replyWait)) << server.log();
    EXPECT_TRUE(normalClientServed());

    // A second one within the minute is closed as well, but not logged again.
    EXPECT_TRUE(heavyIsClosed());
    EXPECT_TRUE(normalClientServed());
    EXPECT_EQ(countOf(server.log(), budgetLine), 1u) << server.log();

    // None of the light clients was closed: each finishes its line and gets its answer.
    for (int i = 0; i < lightClients; ++i) {
        ASSERT_TRUE(light[i]->send("\r\n")) << i;
        EXPECT_EQ(light[i]->readLine(replyWait), unknownReply) << i;
    }
}

// A client whose growing line takes the total past the budget while others hold more is not the
// one closed: it stops reading for a moment, until one of those has gone, and then goes on. The
// four heavy clients' lines have all been read (and counted) before it sends.
TEST_F(MemoryBudgetTest, AClientPassingTheBudgetWhileOthersHoldMorePausesAndGoesOn) {
    const std::string heavierLine(900 * 1024, 'h');
    std::vector<std::unique_ptr<TcpClient>> heavier;
    for (const std::string& source : sources) {
        heavier.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(heavier.back()->connect(port, source));
        ASSERT_TRUE(heavier.back()->send(heavierLine));
    }
    ASSERT_TRUE(telvina::test::eventually([&] { return allReadByServer(); }, replyWait))
        << telvina::test::establishedSocketsOf(port);
    TcpClient passing;
    ASSERT_TRUE(passing.connect(port));
    ASSERT_TRUE(passing.send(std::string(600 * 1024, 'p') + "\r\n"));
    EXPECT_EQ(passing.readLine(replyWait), unknownReply);
    EXPECT_TRUE(server.waitForLog(budgetLine + "1 connection(s) holding the most closed.", replyWait)) << server.log();
    std::size_t closed = 0;
    for (auto& client : heavier) closed += client->waitClosed(100ms) ? 1 : 0;
    EXPECT_EQ(closed, 1u);
}

// Output waiting for clients that do not read counts as well: with the budget passed by queued
// event lines, the clients holding the most are closed and a client that reads gets every line.
// Loopback sockets take some 4 MB of a client that does not read, so each silent client is sent
// more than that and its own limit of 1 MB: the budget, shared by ten, is reached first.
TEST_F(MemoryBudgetTest, QueuesOfClientsThatDoNotReadCountToo) {
    auto monitoring = [&](TcpClient& client) {
        return client.connect(port) && client.send("MonitorStart 201\r\n") &&
               client.readLine(replyWait) == "error_ind SUCCESS MonitorStart\r\n";
    };
    TcpClient reader;
    ASSERT_TRUE(monitoring(reader));
    std::vector<std::unique_ptr<TcpClient>> silent;
    for (int i = 0; i < 10; ++i) {
        silent.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(monitoring(*silent.back())) << i;
    }
    const std::string remote(7000, '5');
    const std::string event = "Delivered 201 newCall 201 " + remote + " 201 \"\"\r\n";
    for (int i = 0; i < 800; ++i) {
        TcpClient phone;
        ASSERT_TRUE(phone.connect(port));
        ASSERT_TRUE(
            phone.send("GET /?extension=201&action=onIncomingCall&local=201&remote=" + remote + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(phone.readUntilClosed(replyWait), telvina::test::httpOkReply);
        ASSERT_EQ(reader.readLine(replyWait), event) << i;
    }
    ASSERT_TRUE(server.waitForLog(budgetLine, replyWait)) << server.log();
    EXPECT_TRUE(normalClientServed());
}

} // namespace

} // namespace telvina
