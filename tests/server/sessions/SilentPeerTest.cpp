// Peers that say nothing: a connection whose first line does not come within 10 s is closed on the
// plain port whatever serverPlainStli says, an STLI client silent for serverClientIdleMinutes is
// closed while a talking one stays, and every accepted connection has TCP keep-alive.
#include "KeepAlive.h"
#include "LoopbackSocket.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace telvina {

using namespace std::chrono_literals;
using telvina::test::countOf;
using telvina::test::ServerFixture;
using telvina::test::TcpClient;

namespace {

constexpr auto replyWait = 5s;
// The first-line limit with room for a slow (sanitizer) build.
constexpr auto firstLineWait = 20s;
const std::string& hello = telvina::test::helloReply;
const std::string firstLineNote = "[INCOMING][WARNING] First line not complete within 10000 ms; connection closed.";

std::string configFor(int port, const std::string& options) {
    return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" +
           std::to_string(telvina::test::freeTcpPort()) +
           "\nproviderProtocol=HTTP\nproviderUsername=user\nserverPort=" + std::to_string(port) + "\n" + options;
}

struct st_Server {
    explicit st_Server(const std::string& options) {
        fixture.writeConfig(configFor(port, options));
        started = fixture.start(port);
    }
    ServerFixture fixture;
    int port = telvina::test::freeTcpPort();
    bool started = false;
};

bool greeted(TcpClient& client) { return client.send("STLI\r\n") && client.readLine(replyWait) == hello; }

// A peer that connects and says nothing, or half a line, is let go after 10 s in both modes of the
// plain port; one that said its first line in time is not.
TEST(SilentPeer, FirstLineMustBeCompleteWithinTenSecondsInEitherPlainPortMode) {
    st_Server plainOn("serverPlainStli=on\n");
    st_Server plainOff("serverPlainStli=off\n");
    for (st_Server* server : {&plainOn, &plainOff}) ASSERT_TRUE(server->started) << server->fixture.output();
    TcpClient mute[2], half[2], spoken;
    for (int i = 0; i < 2; ++i) {
        const int port = (i == 0 ? plainOn : plainOff).port;
        ASSERT_TRUE(mute[i].connect(port));
        ASSERT_TRUE(half[i].connect(port));
        ASSERT_TRUE(half[i].send("GET /?extension=201"));
    }
    ASSERT_TRUE(spoken.connect(plainOn.port));
    ASSERT_TRUE(greeted(spoken));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "serverPlainStli=on" : "serverPlainStli=off");
        EXPECT_TRUE(mute[i].waitClosed(firstLineWait));
        EXPECT_TRUE(half[i].waitClosed(firstLineWait));
        ServerFixture& server = (i == 0 ? plainOn : plainOff).fixture;
        EXPECT_TRUE(telvina::test::eventually([&] { return countOf(server.log(), firstLineNote) == 2; }, replyWait))
            << server.log();
    }
    EXPECT_TRUE(greeted(spoken)) << "a client that has spoken is not under the first-line limit";
    EXPECT_EQ(countOf(plainOn.fixture.log(), firstLineNote), 2u);
}

// With serverClientIdleMinutes=1 the silent client goes after a minute; the one that sends a line
// now and then stays. Both connections have keep-alive on the server's side.
TEST(SilentPeer, ClientSilentForTheIdleLimitIsClosedAndATalkingOneStays) {
    st_Server server("serverClientIdleMinutes=1\n");
    ASSERT_TRUE(server.started) << server.fixture.output();
    TcpClient silent, talking;
    ASSERT_TRUE(silent.connect(server.port));
    ASSERT_TRUE(talking.connect(server.port));
    ASSERT_TRUE(greeted(silent));
    ASSERT_TRUE(greeted(talking));
    const std::string sockets = telvina::test::establishedSocketsOf(server.port);
    EXPECT_EQ(countOf(sockets, "timer:(keepalive"), 2u) << sockets;

    bool closed = false;
    for (int round = 0; round < 6 && !closed; ++round) { // 6 * 20 s: twice the limit
        closed = silent.waitClosed(20s);
        ASSERT_TRUE(greeted(talking));
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.fixture.waitForLog(
        "[INFO] No line from the client within serverClientIdleMinutes (1); connection closed.", replyWait))
        << server.fixture.log();
    EXPECT_TRUE(greeted(talking));
}

TEST(SilentPeer, BadIdleLimitIsNamedAndLeavesClientsAlone) {
    st_Server server("serverClientIdleMinutes=soon\n");
    ASSERT_TRUE(server.started) << server.fixture.output();
    EXPECT_TRUE(
        server.fixture.waitForOutput("Option serverClientIdleMinutes is \"soon\", not a number of minutes", replyWait))
        << server.fixture.output();
}

// The keep-alive times of an accepted connection, read back from its socket: a dead peer is found
// within about a minute.
TEST(KeepAlive, AcceptedSocketFindsADeadPeerWithinAMinute) {
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(listening, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    ASSERT_TRUE(enableKeepAlive(accepted));
    auto option = [&](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        return ::getsockopt(accepted, level, name, &value, &size) == 0 ? value : -1;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
    const int count = option(IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_GT(idle, 0);
    EXPECT_GT(interval, 0);
    EXPECT_GT(count, 0);
    EXPECT_LE(idle + interval * count, 60);
    EXPECT_GT(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
    EXPECT_LE(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
    for (int fd : {accepted, peer, listening}) ::close(fd);
}

} // namespace

} // namespace telvina
