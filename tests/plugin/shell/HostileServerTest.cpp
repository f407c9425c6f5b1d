// The loaded plug-in against servers that are down, silent or hostile: it runs inside the database
// host, so whatever the server does, every function comes back, a disconnect ends the session, and
// the database is told why a connection failed.
#include "LoopbackSocket.h"
#include "PluginSession.h"
#include "ServerFixture.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>

namespace telvina {

using namespace std::chrono_literals;
using shelltest::Lines;
using shelltest::PeerSession;
using shelltest::PluginSession;
using telvina::test::hangUp;
using telvina::test::say;
using telvina::test::StliPeer;

namespace {

std::string connectTo(PluginSession& plugin, int port) {
    return plugin.calc("Phone_Connect(\"127.0.0.1\"; " + std::to_string(port) + ")");
}

std::string lastErrorMessage(PluginSession& plugin) { return plugin.calc("Phone_Get(\"lastErrorMessage\")"); }

// True once the peer has seen its client close the connection.
bool peerSawClose(StliPeer& peer) {
    return telvina::test::eventually([&] { return !peer.push("\r\n"); }, 5s);
}

// A server that is down, that closes at once (as one whose allow-list leaves this address out), or
// that refuses plain STLI: each failure gives its number and the cause in words, and leaves the
// plug-in disconnected.
TEST(HostileServer, FailedConnectsSayWhy) {
    PluginSession plugin;
    ASSERT_EQ(plugin.calc("Phone_Set(\"serverCommunicationDelay\"; 0)"), "0");

    EXPECT_EQ(connectTo(plugin, telvina::test::freeTcpPort()), "-1");
    EXPECT_EQ(lastErrorMessage(plugin), "\"Connection refused\"");
    EXPECT_EQ(plugin.calc("Phone_Get(\"lastError\")"), "-1");

    EXPECT_EQ(plugin.calc("Phone_Connect(\"telvina..invalid\"; 26535)"), "2470");
    EXPECT_EQ(lastErrorMessage(plugin), "\"Unknown host\"");
    EXPECT_EQ(plugin.calc("Phone_Connect(\"127.0.0.1\"; \"no-such-port\")"), "-50");
    EXPECT_EQ(lastErrorMessage(plugin), "\"Not a port number\"");

    StliPeer closing;
    closing.on("STLI", {hangUp()});
    EXPECT_EQ(connectTo(plugin, closing.port()), "-3256");
    EXPECT_EQ(lastErrorMessage(plugin),
              "\"the server closed the connection without answering the hello (is this address allowed to connect?)\"");

    StliPeer tlsOnly;
    tlsOnly.on("STLI", {say("error_ind LINKOUTOFSERVICE STLI\r\n"), hangUp()});
    EXPECT_EQ(connectTo(plugin, tlsOnly.port()), "2437");
    EXPECT_EQ(lastErrorMessage(plugin), "\"the server refuses plain connections: use TLS\"");
    EXPECT_EQ(plugin.calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"");

    // The reason belongs to its outcome only: a later failure of another kind shows its own message.
    EXPECT_EQ(plugin.calc("Phone_Dial(\"201\"; \"555\")"), "-3256");
    EXPECT_EQ(lastErrorMessage(plugin), "\"Socket is not connected\"");

    StliPeer server;
    server.answerLikeServer();
    EXPECT_EQ(connectTo(plugin, server.port()), "0");
    EXPECT_EQ(lastErrorMessage(plugin), "\"\"") << "nothing to explain after a success";
}

// A TLS client refused by the server's allow-list sees the connection closed before the handshake,
// not a failed handshake.
TEST(HostileServer, TlsConnectionClosedAtOnceIsNotCalledAFailedHandshake) {
    telvina::test::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    std::thread refuser([&] { ::close(listener.acceptOne()); });
    PluginSession plugin;
    ASSERT_EQ(plugin.calc("Phone_Set(\"serverTls\"; \"on\")"), "\"on\"");
    EXPECT_EQ(connectTo(plugin, listener.port()), "2460");
    refuser.join();
    EXPECT_EQ(lastErrorMessage(plugin),
              "\"the server closed the connection before the TLS handshake (is this address allowed to connect?)\"");
    EXPECT_EQ(plugin.calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"");
}

// A server that takes the connection but never says a word: the hello times out, and the plug-in is
// left disconnected, so the next request fails at once instead of waiting again.
TEST(HostileServer, ConnectWhoseHelloGoesUnansweredLeavesThePluginDisconnected) {
    StliPeer silent;
    PluginSession plugin;
    ASSERT_EQ(plugin.calc("Phone_Set(\"serverCommunicationDelay\"; 0)"), "0");
    ASSERT_EQ(plugin.calc("Phone_Set(\"serverResponseTimeout\"; 0.5)"), "0.5");
    EXPECT_EQ(connectTo(plugin, silent.port()), "-3259");
    EXPECT_EQ(lastErrorMessage(plugin), "\"the server did not answer the hello in time\"");
    EXPECT_EQ(plugin.calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"");
    EXPECT_TRUE(peerSawClose(silent));
    EXPECT_EQ(plugin.calc("Phone_Dial(\"201\"; \"555\")"), "-3256");
    EXPECT_EQ(silent.lines(), Lines{"STLI;EventNumbers=On"}) << "nothing is sent on a session whose hello failed";
}

// A server that stops answering: the disconnect stops at the first request that goes unanswered,
// closes the socket itself and leaves the plug-in disconnected.
TEST(HostileServer, DisconnectFromASilentServerEndsTheSession) {
    PeerSession session;
    ASSERT_EQ(session.plugin.calc("Phone_Set(\"serverResponseTimeout\"; 0.5)"), "0.5");
    ASSERT_EQ(session.plugin.calc("Phone_Dial(\"201\"; \"555\")"), "0");
    ASSERT_EQ(session.plugin.calc("Phone_Dial(\"305\"; \"555\")"), "0");
    session.peer.on("MonitorStop", {});
    session.peer.on("BYE", {});

    EXPECT_EQ(session.plugin.calc("Phone_Disconnect"), "0");
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"");
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"monitoredDevices\")"), "\"\"");
    EXPECT_TRUE(peerSawClose(session.peer));
    const Lines all = session.peer.lines();
    EXPECT_EQ(Lines(all.end() - 1, all.end()), Lines{"MonitorStop 201"}) << "nothing more after the silence";
    EXPECT_EQ(session.plugin.calc("Phone_Disconnect"), "0");
}

// A pattern that backtracks without end on what the server sends: its match is given up after the
// time limit, counted, and the other patterns and every function go on.
TEST(HostileServer, PatternThatNeverFinishesIsSkippedForTheLine) {
    PeerSession session;
    ASSERT_EQ(session.setRawScript("Delivered.*(5+)+x.*", "Raw A"), "0");
    ASSERT_EQ(session.setRawScript("Delivered.*", "Raw B"), "0");
    const std::string line = "Delivered " + std::string(34, '5');
    session.pushAndSync(line + "\r\n");
    EXPECT_EQ(session.plugin.idle(), Lines{"Raw B \"" + line + "\""});
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"skippedPatterns\")"), "1");
    EXPECT_EQ(session.plugin.calc("Phone_Version"), "\"3.0.3\"");

    // A chunk full of such lines does not hold up a disconnect: the rest of it is given up.
    std::string flood;
    for (int i = 0; i < 30; ++i) flood += line + "\r\n";
    ASSERT_TRUE(session.peer.push(flood));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session.plugin.calc("Phone_Disconnect"), "0");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "30 lines at the time limit each would take 30 s";
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"");
}

// A flood of lines that each queue a script: the queue keeps the newest 10,000 and counts the
// rest, and one idle message hands at most 100 to the host.
TEST(HostileServer, ScriptQueueKeepsTheNewestTenThousand) {
    PeerSession session;
    // The sync's reply is read only once the flood before it has been dispatched.
    ASSERT_EQ(session.plugin.calc("Phone_Set(\"serverResponseTimeout\"; 60)"), "60");
    ASSERT_EQ(session.setRawScript("Flood .*", "Raw A"), "0");
    std::string flood;
    for (int i = 1; i <= 10050; ++i) flood += "Flood " + std::to_string(i) + "\r\n";
    session.pushAndSync(flood);
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"droppedScripts\")"), "50");

    const Lines first = session.plugin.idle();
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first.front(), "Raw A \"Flood 51\"");
    EXPECT_EQ(first.back(), "Raw A \"Flood 150\"");
    EXPECT_EQ(session.plugin.idle().front(), "Raw A \"Flood 151\"");
}

} // namespace

} // namespace telvina
