// STLI sessions and phone notifications against the real server binary, with real TCP clients.
#include "PortBlocker.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using telvina::test::countOf;
using telvina::test::ServerFixture;
using telvina::test::TcpClient;

namespace {

constexpr auto replyWait = 5s;
const std::string& hello = telvina::test::helloReply;
const std::string unknown = "error_ind ERROR UnknownCommand\r\n";
const std::string& httpOk = telvina::test::httpOkReply;

// A server without phones whose provider is a closed loopback port; its log has the end of each session.
std::string configFor(int port) {
    return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" +
           std::to_string(telvina::test::freeTcpPort()) +
           "\nproviderProtocol=HTTP\nproviderUsername=user\nserverLogLevel=debug\nserverPort=" + std::to_string(port) +
           "\n";
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = telvina::test::freeTcpPort();
        server.writeConfig(configFor(port));
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    }
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
        EXPECT_EQ(server.errorOutput().find("runtime error"), std::string::npos) << server.errorOutput();
        EXPECT_EQ(server.errorOutput().find("Sanitizer"), std::string::npos) << server.errorOutput();
    }

    bool logHas(const std::string& needle) { return server.waitForLog(needle, replyWait); }
    // True when the log shows at least count ended sessions within the reply wait.
    bool sessionsEnded(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + replyWait;
        while (countOf(server.log(), "[DEBUG] Communication ended.") < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    ServerFixture server;
    int port = 0;
};

// One session answers every line and goes on after anything it does not know.
TEST_F(SessionTest, StliLinesAreAnsweredInOrderInOneSession) {
    struct st_Case {
        const char* name;
        std::string line;
        std::string reply;
    };
    const st_Case cases[] = {
        {"hello", "STLI;Version=1\r\n", hello},
        {"hello without a blank, repeated", "STLIx\r\n", hello},
        {"unknown command", "Hello 201\r\n", unknown},
        {"lower-case command", "makecall 201 555\r\n", unknown},
        {"only CR LF", "\r\n", unknown},
        {"command prefix decides", "MakeCallNow 201 555\r\n", "error_ind NOMONITOR MakeCallNow\r\n"},
        {"device command", "MonitorStart 201\r\n", "error_ind NODEVICE MonitorStart\r\n"},
        {"1500-byte line", std::string(1498, 'x') + "\r\n", unknown},
        {"line ends with its 1023-byte piece", std::string(1021, 'y') + "\r\n", unknown},
        {"CR ends one piece, LF begins the next", std::string(1022, 'z') + "\r\n", unknown},
        {"still serving", "STLI\r\n", hello},
    };
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    for (const st_Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send(c.line));
        EXPECT_EQ(client.readLine(replyWait), c.reply);
    }
    ASSERT_TRUE(client.send("BYE\r\n"));
    EXPECT_EQ(client.readUntilClosed(replyWait), "error_ind SUCCESS BYE\r\n");

    EXPECT_TRUE(logHas("[INCOMING][INFO] makecall 201 555\n"));
    EXPECT_TRUE(logHas("[INCOMING][INFO] \n"));
    EXPECT_TRUE(logHas("[INCOMING][INFO] " + std::string(256, 'x') + "... (1498 bytes)\n"));
    EXPECT_TRUE(logHas("[DEBUG] Communication ended."));
}

TEST_F(SessionTest, BareLineFeedIsTakenWithoutItsLineEnd) {
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("MonitorStart 201\n"));
    EXPECT_EQ(client.readLine(replyWait), "error_ind NODEVICE MonitorStart\r\n");
    ASSERT_TRUE(client.send("BYE\n"));
    EXPECT_EQ(client.readUntilClosed(replyWait), "error_ind SUCCESS BYE\r\n");
    EXPECT_TRUE(logHas("[INCOMING][INFO] MonitorStart 201\n"));
}

// Each row is one phone connection. The phone registry logs a notification without its keys with
// its text, which shows exactly what reached it.
TEST_F(SessionTest, PhoneNotificationsGetOneStatusLineAndEnd) {
    struct st_Case {
        const char* name;
        std::string request;
        std::string response;
        std::string logged;
    };
    const std::string bigBody(64 * 1024 + 1, 'b');
    const st_Case cases[] = {
        {"GET with a query", "GET /notify?a=1&b=2 HTTP/1.1\r\nHost: server\r\nAccept: */*\r\n\r\n", httpOk,
         "ignored: \"a=1&b=2\""},
        {"GET without '?'", "GET /notify HTTP/1.1\r\nHost: server\r\n\r\n", httpOk,
         "[INCOMING][WARNING] GET request no message."},
        {"POST with Content-Length", "POST / HTTP/1.1\r\nHost: server\r\nContent-Length: 7\r\n\r\nc=3&d=4", httpOk,
         "ignored: \"c=3&d=4\""},
        {"POST body with bare LF headers", "POST / HTTP/1.1\nContent-Length: 7\n\ne=5&f=6", httpOk,
         "ignored: \"e=5&f=6\""},
        {"POST header name in other letter case", "POST / HTTP/1.1\r\ncontent-LENGTH: 7\r\n\r\nk=1&l=2", httpOk,
         "ignored: \"k=1&l=2\""},
        {"POST Content-Length without a blank, two digits", "POST / HTTP/1.1\r\nContent-Length:11\r\n\r\nm=3&n=45678",
         httpOk, "ignored: \"m=3&n=45678\""},
        {"POST Content-Length with blanks around it", "POST / HTTP/1.1\r\nContent-Length: \t 7 \r\n\r\no=5&p=6", httpOk,
         "ignored: \"o=5&p=6\""},
        {"POST body ending with a line end", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nq=7&r=8\r\n", httpOk,
         "ignored: \"q=7&r=8\""},
        {"POST without Content-Length", "POST / HTTP/1.1\r\nHost: server\r\n\r\ng=7", httpOk, ""},
        {"POST with Content-Length 0", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", httpOk, ""},
        {"POST with a bad Content-Length", "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n", httpOk,
         "Content-Length is not a number: \"ten\""},
        {"POST body too long", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + bigBody,
         "HTTP/1.1 413 Payload Too Large\r\n", "bytes is longer than 65536 bytes; refused."},
    };
    for (const st_Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient phone;
        ASSERT_TRUE(phone.connect(port));
        ASSERT_TRUE(phone.send(c.request));
        EXPECT_EQ(phone.readUntilClosed(replyWait), c.response);
        if (!c.logged.empty()) {
            EXPECT_TRUE(logHas(c.logged));
        }
    }
    // Only the two notifications with text reached the registry.
    std::string log = server.log();
    EXPECT_EQ(log.find("\"g=7\""), std::string::npos);
    EXPECT_EQ(log.find("\"" + bigBody.substr(0, 16)), std::string::npos);
}

TEST_F(SessionTest, PhoneRequestEndingBeforeItsBlankLineProcessesNothing) {
    TcpClient phone;
    ASSERT_TRUE(phone.connect(port));
    ASSERT_TRUE(phone.send("GET /notify?h=8&i=9 HTTP/1.1\r\nHost: server\r\n"));
    phone.close();
    EXPECT_TRUE(logHas("HTTP request dropped: connection ended inside the headers."));
    EXPECT_EQ(server.log().find("h=8&i=9"), std::string::npos);
}

TEST_F(SessionTest, GetInTheMiddleOfAnStliSessionEndsIt) {
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("STLI\r\n"));
    EXPECT_EQ(client.readLine(replyWait), hello);
    ASSERT_TRUE(client.send("GET /?j=1 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.readUntilClosed(replyWait), httpOk);
    EXPECT_TRUE(
        logHas("[Address: 127.0.0.1][WARNING] Notification without one of extension, action, local and "
               "remote; ignored: \"j=1\""))
        << server.log();
}

TEST_F(SessionTest, TwoHundredClientsAtOnce) {
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(clients.back()->connect(port)) << i;
        ASSERT_TRUE(clients.back()->send("STLI\r\n"));
    }
    for (auto& client : clients) EXPECT_EQ(client->readLine(replyWait), hello);
    for (auto& client : clients) ASSERT_TRUE(client->send("BYE\r\n"));
    for (auto& client : clients) EXPECT_EQ(client->readUntilClosed(replyWait), "error_ind SUCCESS BYE\r\n");
}

// The client goes away with replies still to come: the server's writes then meet a reset
// connection, which must cost that session only.
TEST_F(SessionTest, WritingToAGoneClientDoesNotEndTheServer) {
    for (int round = 0; round < 3; ++round) {
        TcpClient client;
        ASSERT_TRUE(client.connect(port));
        std::string lines;
        for (int i = 0; i < 20000; ++i) lines += "STLI\r\n";
        client.send(lines);
    }
    // Every session has met its gone client and ended: the start-up probe's and the three here.
    EXPECT_TRUE(sessionsEnded(4)) << server.log().substr(0, 2000);
    TcpClient after;
    ASSERT_TRUE(after.connect(port));
    ASSERT_TRUE(after.send("STLI\r\n"));
    EXPECT_EQ(after.readLine(replyWait), hello);
}

// Whatever a client sends, the server answers the next client.
TEST_F(SessionTest, GarbageDoesNotHurtTheServer) {
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 131) % 256);
    const std::string inputs[] = {
        std::string("STLI\0\0\r\n{\0}\r\n", 12),
        "{not json\r\n{\"a\": [1, {\"b\": null}]}\r\n",
        "GET ?\r\n\r\n",
        "GET /?" + std::string(5000, '&') + " HTTP/1.1\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: -5\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n\0abc",
        binary,
    };
    for (const std::string& input : inputs) {
        TcpClient client;
        ASSERT_TRUE(client.connect(port));
        client.send(input);
        client.readUntilClosed(300ms);
    }
    TcpClient after;
    ASSERT_TRUE(after.connect(port));
    ASSERT_TRUE(after.send("STLI\r\n"));
    EXPECT_EQ(after.readLine(replyWait), hello);
}

// Every phone notification leaves a connection that the server closed first, lingering on its port;
// a server started again at once must still listen there, without waiting for a retry.
TEST(SessionPortTest, RestartedServerListensAtOnceAfterPhoneNotifications) {
    int port = telvina::test::freeTcpPort();
    ServerFixture server;
    server.writeConfig(configFor(port));
    ASSERT_TRUE(server.start(port));
    for (int i = 0; i < 3; ++i) {
        TcpClient phone;
        ASSERT_TRUE(phone.connect(port));
        ASSERT_TRUE(phone.send("GET /?extension=201&action=onHangUp&local=201&remote=555 HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(phone.readUntilClosed(replyWait), httpOk);
    }
    server.stop();
    ASSERT_TRUE(server.start(port, 5s)) << server.log();
    EXPECT_EQ(server.log().find("Server cannot access the port or IP address."), std::string::npos);
    server.stop();
}

// Waits for one 30-second retry of the accept loop.
TEST(SessionPortTest, TakenPortIsRetriedUntilItIsFree) {
    int port = telvina::test::freeTcpPort();
    cPortBlocker blocker(port);
    ASSERT_TRUE(blocker.holds());

    ServerFixture server;
    server.writeConfig(configFor(port));
    server.startNoWait();
    EXPECT_TRUE(server.waitForLog("[Address: 0.0.0.0]Server cannot access the port or IP address.\n", 10s));
    EXPECT_TRUE(server.waitForLog("[Address: 0.0.0.0]Retry in 30 seconds.\n", 5s));
    blocker.release();

    auto deadline = std::chrono::steady_clock::now() + 45s;
    TcpClient client;
    std::optional<std::string> reply;
    while (!reply && std::chrono::steady_clock::now() < deadline) {
        if (client.connect(port) && client.send("STLI\r\n")) reply = client.readLine(1s);
        if (!reply) std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(reply, hello) << server.log();
    EXPECT_TRUE(server.running());
    server.stop();
}

// Connects greeted clients into served until one gets no hello (the server is out of descriptors;
// the kernel's backlog takes the connection in any case) and returns that one; none when 48 were
// served or a connection failed.
std::unique_ptr<TcpClient> connectUntilOneWaits(int port, std::vector<std::unique_ptr<TcpClient>>& served) {
    while (served.size() < 48) {
        auto client = std::make_unique<TcpClient>();
        if (!client->connect(port) || !client->send("STLI\r\n")) return nullptr;
        if (client->readLine(replyWait) != hello) return client;
        served.push_back(std::move(client));
    }
    return nullptr;
}

} // namespace

// A server out of descriptors keeps its listening socket: the client waiting beyond the limit is
// served as soon as others have left, and the shortage is logged once.
TEST(SessionDescriptorTest, ClientBeyondTheDescriptorLimitIsServedOnceOthersLeave) {
    int port = telvina::test::freeTcpPort();
    ServerFixture server;
    server.writeConfig(configFor(port));
    server.setDescriptorLimit(48);
    ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    ASSERT_TRUE(server.waitForLog("[INFO] Open descriptors: at most 48", replyWait)) << server.log();
    std::vector<std::unique_ptr<TcpClient>> served;
    std::unique_ptr<TcpClient> waiting = connectUntilOneWaits(port, served);
    ASSERT_TRUE(waiting) << "every client was served";
    EXPECT_TRUE(server.waitForLog("[WARNING] Cannot accept a connection: ", replyWait)) << server.log();
    ASSERT_GE(served.size(), 3u) << "the server ran short before it served three clients\n" << server.log();
    served.erase(served.begin(), served.begin() + 3);
    EXPECT_EQ(waiting->readLine(replyWait), hello);
    EXPECT_TRUE(server.waitForLog("[INFO] Accepting connections again.", replyWait));
    EXPECT_EQ(countOf(server.log(), "Cannot accept a connection"), 1u);
    ASSERT_TRUE(served.back()->send("STLI\r\n"));
    EXPECT_EQ(served.back()->readLine(replyWait), hello) << "the clients connected all along are still served";
    EXPECT_EQ(server.log().find("Server cannot access the port"), std::string::npos);
    EXPECT_TRUE(server.running());
    server.stop();
    EXPECT_EQ(server.errorOutput().find("Sanitizer"), std::string::npos) << server.errorOutput();
}

// Under a descriptor shortage each descriptor a session frees is taken by the next waiting
// connection and the accept after it fails again; that comes and goes many times a second, and
// must not log two lines each time.
TEST(SessionDescriptorTest, ShortageThatComesBackWithinTheMinuteIsLoggedOnce) {
    int port = telvina::test::freeTcpPort();
    ServerFixture server;
    server.writeConfig(configFor(port));
    server.setDescriptorLimit(48);
    ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    std::vector<std::unique_ptr<TcpClient>> served;
    std::unique_ptr<TcpClient> waiting = connectUntilOneWaits(port, served);
    ASSERT_TRUE(waiting) << "every client was served";
    for (int round = 0; round < 3; ++round) {
        ASSERT_FALSE(served.empty()) << "the server ran short before it served a client\n" << server.log();
        served.erase(served.begin());
        ASSERT_EQ(waiting->readLine(replyWait), hello) << "round " << round;
        served.push_back(std::move(waiting));
        // The freed descriptor is taken again: the next client waits in the backlog.
        waiting = std::make_unique<TcpClient>();
        ASSERT_TRUE(waiting->connect(port));
        ASSERT_TRUE(waiting->send("STLI\r\n"));
        EXPECT_FALSE(waiting->readLine(1s).has_value()) << "round " << round;
    }
    served.erase(served.begin());
    EXPECT_EQ(waiting->readLine(replyWait), hello);
    EXPECT_EQ(countOf(server.log(), "Cannot accept a connection"), 1u) << server.log();
    EXPECT_EQ(countOf(server.log(), "Accepting connections again"), 1u);
    EXPECT_TRUE(server.running());
    server.stop();
}

} // namespace telvina
