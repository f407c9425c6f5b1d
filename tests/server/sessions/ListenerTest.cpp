// The listener and its sessions in-process, on a loopback port, with a provider that records the
// raw commands it gets. Covers what a test cannot see from outside the process: the connection
// registry, the restart, provider replacement and short HTTP time limits.
#include "PortBlocker.h"
#include "ServerFixture.h"
#include "ServerParts.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "Waiting.h"
#include "cSessionLoop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace telvina {

using namespace std::chrono_literals;
using telvina::test::countOf;
using telvina::test::eventually;
using telvina::test::TcpClient;

namespace {

constexpr auto replyWait = 5s;
const std::string& hello = telvina::test::helloReply;

class cRecordingProvider : public cProvider {
public:
    cRecordingProvider(std::string name, const std::string& logPath)
        : cProvider(st_ProviderSettings(), std::make_shared<LogWriter>(logPath)), tag(std::move(name)) {}

    using cProvider::sendHttpRequest;
    std::string sendHttpRequest(const std::string& command, int32_t*) override {
        std::lock_guard<std::mutex> guard(commandsMutex);
        commands.push_back(command);
        return "error_ind SUCCESS RawCommand " + tag;
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> guard(commandsMutex);
        return commands;
    }

private:
    std::string tag;
    std::mutex commandsMutex;
    std::vector<std::string> commands;
};

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN); // as the server does at start-up
        char folder[] = "/tmp/telvina-listener-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        logDir = folder;
        port = telvina::test::freeTcpPort();
        provider = std::make_shared<cRecordingProvider>("first", logDir + "/TelvinaServer.log");
        provider->logWriter()->setLevel(eLogLevel::debug); // the start and end of each session
        // Like the server's own listener, these live until the process ends: detached session
        // threads may still use them after a test has finished.
        phone = new cPhoneRegistry(cPhoneRegistry::PhoneTable{}, provider->logWriter());
        useLimits(st_SessionLimits{});
    }

    // Makes the server's parts anew with limits; before the loop starts.
    void useLimits(const st_SessionLimits& limits) {
        server = new st_ServerParts(provider, phone, "127.0.0.1", std::to_string(port), limits);
        listener = &server->listener;
        keepAlive->push_back({phone, server});
    }

    void TearDown() override {
        if (loop.joinable()) stopLoop();
        // Every session's thread, the waker's too, ends before the test process does: the TLS
        // library frees its locks at exit, under a thread that still frees a connection.
        if (std::filesystem::exists(logDir))
            eventually([this] {
                return countOf(log(), "New thread created.") == countOf(log(), "[DEBUG] Communication ended.");
            });
        // A session logs its end before it frees its connection and its thread's TLS state.
        eventually([] { return cSessionLoop::instance().idle(); });
        // A session that is still ending may add a log line while the folder goes.
        std::error_code ignored;
        for (int attempt = 0; attempt < 5 && std::filesystem::exists(logDir); ++attempt) {
            std::filesystem::remove_all(logDir, ignored);
        }
    }

    void startLoop() {
        loop = std::thread([this] { runLoop(); });
        ASSERT_TRUE(eventually([this] { return TcpClient().connect(port); }));
    }

    void runLoop() {
        listener->initServer();
        restarted = listener->accept();
        listener->deinitServer();
    }

    void stopLoop() {
        listener->restart();
        loop.join();
    }

    // True when a disconnect shuts down no socket but the registered ones: sockets that take the
    // lowest free numbers, those of the sessions that have ended among them, survive it.
    bool disconnectSparesFreedNumbers() {
        std::vector<std::array<int, 2>> pairs(64);
        for (std::array<int, 2>& pair : pairs) ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data());
        server->services.registry.disconnectClients();
        bool spared = true;
        for (const std::array<int, 2>& pair : pairs)
            for (int end : pair) {
                char byte;
                spared = spared && ::recv(end, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
            }
        for (const std::array<int, 2>& pair : pairs) {
            ::close(pair[0]);
            ::close(pair[1]);
        }
        return spared;
    }

    std::string log() const {
        std::stringstream text;
        for (const auto& entry : std::filesystem::directory_iterator(logDir))
            text << std::ifstream(entry.path()).rdbuf();
        return text.str();
    }

    static void connectAndGreet(TcpClient& client, int port) {
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send("STLI\r\n"));
        ASSERT_EQ(client.readLine(replyWait), hello);
    }

    static inline auto* keepAlive = new std::vector<std::pair<cPhoneRegistry*, st_ServerParts*>>;
    std::string logDir;
    int port = 0;
    std::shared_ptr<cRecordingProvider> provider;
    cPhoneRegistry* phone = nullptr;
    st_ServerParts* server = nullptr;
    cListener* listener = nullptr;
    std::thread loop;
    std::atomic<bool> restarted{false};
};

TEST_F(ListenerTest, DisconnectClientsClosesEveryClientAndEmptiesTheList) {
    startLoop();
    TcpClient first, second;
    connectAndGreet(first, port);
    connectAndGreet(second, port);

    server->services.registry.disconnectClients();

    EXPECT_TRUE(first.waitClosed(replyWait));
    EXPECT_TRUE(second.waitClosed(replyWait));
    // Both sessions end as if their clients had closed (the probe of startLoop ended one already).
    EXPECT_TRUE(eventually([this] { return countOf(log(), "[DEBUG] Communication ended.") >= 3; })) << log();
    // The list is empty: sockets closed by the ended sessions are not touched when the next
    // disconnect comes, and the listener itself goes on serving.
    EXPECT_TRUE(disconnectSparesFreedNumbers());
    TcpClient third;
    connectAndGreet(third, port);
    server->services.registry.disconnectClients();
    EXPECT_TRUE(third.waitClosed(replyWait));
}

TEST_F(ListenerTest, ClientsThatCloseAtOnceLeaveNoSocketBehind) {
    startLoop();
    for (int i = 0; i < 20; ++i) {
        TcpClient client;
        ASSERT_TRUE(client.connect(port));
    }
    TcpClient half; // closes in the middle of a line
    ASSERT_TRUE(half.connect(port));
    ASSERT_TRUE(half.send("MonitorSt"));
    half.close();
    // The list is empty before the first of them is accepted too: wait until every session (the
    // 21 clients and the probe of startLoop) has ended.
    const auto ended = [this] { return countOf(log(), "[DEBUG] Communication ended.") >= 22; };
    EXPECT_TRUE(eventually(ended)) << log();
    EXPECT_TRUE(disconnectSparesFreedNumbers());
}

TEST_F(ListenerTest, RestartEndsTheLoopWhileItsSessionsGoOn) {
    startLoop();
    TcpClient client;
    connectAndGreet(client, port);

    listener->restart(); // without a connection: the loop waits for none
    loop.join();

    EXPECT_TRUE(restarted);
    ASSERT_TRUE(client.send("BYE\r\n"));
    EXPECT_EQ(client.readUntilClosed(replyWait), "error_ind SUCCESS BYE\r\n");
    // The next round listens and serves: the request was done with.
    startLoop();
    TcpClient next;
    connectAndGreet(next, port);
}

TEST_F(ListenerTest, TakenPortFailsUntilItIsFree) {
    cPortBlocker blocker(port);
    ASSERT_TRUE(blocker.holds());

    listener->initServer();
    EXPECT_FALSE(listener->accept());
    listener->deinitServer();
    blocker.release();

    startLoop();
    TcpClient client;
    connectAndGreet(client, port);
}

TEST_F(ListenerTest, RawCommandsGoToTheProviderCurrentAtEachRequest) {
    startLoop();
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("{\"a\": 1}\r\n"));
    EXPECT_EQ(client.readLine(replyWait), "error_ind SUCCESS RawCommand first\r\n");

    auto second = std::make_shared<cRecordingProvider>("second", logDir + "/TelvinaServer.log");
    server->services.setProvider(second);
    ASSERT_TRUE(client.send("{\"b\": 2}\n"));
    EXPECT_EQ(client.readLine(replyWait), "error_ind SUCCESS RawCommand second\r\n");

    EXPECT_EQ(provider->received(), std::vector<std::string>{"{\"a\": 1}\r\n"});
    EXPECT_EQ(second->received(), std::vector<std::string>{"{\"b\": 2}\r\n"});
    EXPECT_EQ(log().find("{\"a\""), std::string::npos) << "the JSON text is not logged";
}

// A phone that stalls, or trickles its headers, loses the connection once the time limit is over,
// and nothing is processed or answered.
TEST_F(ListenerTest, HttpRequestsMustCompleteWithinTheTimeLimit) {
    st_SessionLimits limits;
    limits.httpRequestTime = 300ms;
    useLimits(limits);
    startLoop();

    struct st_Case {
        const char* name;
        std::string sent;
        bool trickle;
    };
    const st_Case cases[] = {
        {"headers stall", "GET /?extension=201 HTTP/1.1\r\nHost: phone\r\n", false},
        {"headers trickle", "GET /?extension=201 HTTP/1.1\r\nUser-Agent: slow-phone-with-a-long-name", true},
        {"body stalls", "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nextension=2", false},
    };
    for (const st_Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient phoneClient;
        ASSERT_TRUE(phoneClient.connect(port));
        auto started = std::chrono::steady_clock::now();
        bool closed = false;
        for (char byte : c.sent) {
            phoneClient.send(std::string(1, byte));
            if (c.trickle) closed = phoneClient.waitClosed(20ms);
            if (closed) break;
        }
        EXPECT_EQ(phoneClient.readUntilClosed(5s), "");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    }
    EXPECT_TRUE(eventually([this] { return log().find("headers incomplete after 300 ms.") != std::string::npos; }));
    EXPECT_TRUE(eventually([this] { return log().find("body incomplete after 300 ms.") != std::string::npos; }));
    EXPECT_EQ(log().find("key not found"), std::string::npos) << "nothing was processed";
}

TEST_F(ListenerTest, StliSessionsHaveNoIdleTimeLimit) {
    st_SessionLimits limits;
    limits.httpRequestTime = 100ms;
    useLimits(limits);
    startLoop();
    TcpClient client;
    connectAndGreet(client, port);
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(client.send("STLI\r\n"));
    EXPECT_EQ(client.readLine(replyWait), hello);
}

TEST_F(ListenerTest, OverlongLineEndsTheSession) {
    st_SessionLimits limits;
    limits.maxLineLength = 4096;
    useLimits(limits);
    startLoop();
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    client.send(std::string(3000, 'x') + "\r\n");
    EXPECT_EQ(client.readLine(replyWait), "error_ind ERROR UnknownCommand\r\n");
    client.send(std::string(6000, 'x'));
    EXPECT_TRUE(client.waitClosed(replyWait));
    EXPECT_TRUE(eventually([this] { return log().find("Line longer than 4096 bytes") != std::string::npos; }));
}

} // namespace

} // namespace telvina
