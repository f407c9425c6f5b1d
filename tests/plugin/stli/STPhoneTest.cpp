// The STLI client against a scripted peer and against the real server.
#include "STPhone.h"
#include "ServerFixture.h"
#include "StliPeer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using telvina::test::hangUp;
using telvina::test::say;
using telvina::test::StliPeer;

namespace {

using Lines = std::vector<std::string>;

// Stands in for the call-event dispatch: records what reaches the hooks.
struct DispatchRecorder {
    // The hooks are plain functions, so the recorder keeps its state in static members. The hooks
    // change it under this mutex, and sawText waits on it from the test's thread.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    // Chunks are joined without a separator, so a text that was cut over two chunks is still
    // found.
    static inline std::string received;
    static inline int scriptClears = 0;

    // Static state outlives the fixture object, so each test has to start from empty. Otherwise a
    // scriptClears of 1 left by one test would turn the next test's 1 into 2.
    static void reset() {
        std::lock_guard<std::mutex> hold(mutex);
        received.clear();
        scriptClears = 0;
    }
    // The text is taken by its length, not up to a null character. The context argument is ignored
    // because the state is static.
    static int onChunk(const char* data, int length, void*) {
        std::lock_guard<std::mutex> hold(mutex);
        received.append(data, static_cast<std::size_t>(length));
        changed.notify_all();
        return 0;
    }
    static int onLost(const char*, int, void*) { return 0; }
    static void clearScripts(void*) {
        std::lock_guard<std::mutex> hold(mutex);
        ++scriptClears;
    }
    // The condition is checked before the first wait, so text that came before the call counts
    // too. It gives false after 5 seconds. Nothing is consumed, so a later call can find the same
    // text again.
    static bool sawText(const std::string& text) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, 5s, [&] { return received.find(text) != std::string::npos; });
    }
};

class STPhoneTest : public ::testing::Test {
protected:
    // The hooks are in place before any connection, so no early event is missed. Connecting is
    // left to the tests, since some must script the peer's answers first or need to stay
    // unconnected.
    void SetUp() override {
        DispatchRecorder::reset();
        phone.setEventHooks({DispatchRecorder::onChunk, DispatchRecorder::onLost, DispatchRecorder::clearScripts});
        phone.setCommunicationDelay(0);
        phone.setResponseTimeout(5);
        peer.answerLikeServer();
    }

    int connect() { return phone.connect(SString("127.0.0.1"), SString(std::to_string(peer.port())), 2.0f); }
    // Lines the peer received after the hello.
    Lines requests() {
        // Only the first line is dropped. A test that connects twice would find its second hello
        // among the requests, so such tests compare peer.lines() instead.
        Lines all = peer.lines();
        // The check for empty keeps begin() + 1 from passing the end when the peer has received
        // nothing.
        return Lines(all.begin() + (all.empty() ? 0 : 1), all.end());
    }
    // The phone learns of the peer's closing some time after it happens, so this polls for up to
    // 500 x 10 ms, which is 5 seconds. A failing ASSERT leaves this function only, not the calling
    // test.
    void waitDisconnected() {
        for (int i = 0; i < 500 && phone.isConnected(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(phone.isConnected());
    }

    // Members are destroyed in reverse order, so phone goes while the peer it talks to still
    // exists. Keep peer declared first.
    StliPeer peer;
    STPhone phone;
};

} // namespace

TEST(STPhoneReplyCodes, EveryCodeWordMapsToItsNumber) {
    // The last two rows fix the fallback: code words are compared with their case, so "success" is
    // unknown, and unknown or empty words give 2446, the same number as ERROR.
    const std::pair<const char*, int> cases[] = {
        {"SUCCESS", 0},
        {"NODEVICE", 2431},
        {"NOMULTIPLEINSTANCE", 2445},
        {"NOMONITOR", 2432},
        {"UNAVAILABLEREQUEST", 2433},
        {"PENDINGREQUEST", 2434},
        {"NOCONNECTION", 2435},
        {"NOCALL", 2436},
        {"LINKOUTOFSERVICE", 2437},
        {"INVALPARAM", 2438},
        {"INVALNUMPARAM", 2439},
        {"INVALIDFORWARDINGFEATURE", 2440},
        {"INVALIDDEVICEFEATURE", 2441},
        {"INVALIDAGENTSTATE", 2442},
        {"INVALCMD", 2443},
        {"ALREADYINUSE", 2430},
        {"NOTALLOWED", 2447},
        {"ERROR", 2446},
        {"success", 2446},
        {"", 2446},
    };
    for (const auto& [code, number] : cases) EXPECT_EQ(STPhone::readErrorMsg(code), number) << code;
}

TEST_F(STPhoneTest, ConnectSaysHelloAndTakesItsReply) {
    ASSERT_EQ(connect(), 0);
    EXPECT_TRUE(phone.isConnected());
    EXPECT_EQ(peer.lines(), Lines({"STLI;EventNumbers=On"}));

    // An open socket is not enough for success: the hello's reply decides, so INVALCMD makes
    // connect return 2443.
    peer.on("STLI", {say("error_ind INVALCMD STLI;Version=1\r\n")});
    phone.setResponseTimeout(0.2f); // also the pause after dropping the open session
    EXPECT_EQ(connect(), 2443);
}

TEST_F(STPhoneTest, ReplyLinesInEveryShape) {
    struct st_Case {
        const char* name;
        std::vector<telvina::test::StliStep> steps;
        int expected;
    };
    // The split row shows that the client waits for the line's end, since "NODE" alone would be an
    // unknown word and give 2446, not 2431. In the late-reply row, SUCCESS names MakeCall and is
    // passed over, so the result is 2434 and not 0. Replies without a command word, or naming
    // UnknownCommand, are still taken.
    const st_Case cases[] = {
        {"three words", {say("error_ind NOCALL AnswerCall\r\n")}, 2436},
        {"two words", {say("error_ind SUCCESS\r\n")}, 0},
        {"two words, an error", {say("error_ind NODEVICE\r\n")}, 2431},
        {"nothing after error_ind", {say("error_ind\r\n")}, 2446},
        {"empty code word", {say("error_ind  AnswerCall\r\n")}, 2446},
        {"blank after the code word", {say("error_ind NOCALL \r\n")}, 2436},
        {"line feed alone ends the line", {say("error_ind NOMONITOR AnswerCall\n")}, 2432},
        {"split over packets", {say("error_ind NODE"), say("VICE AnswerCall\r\n", 30ms)}, 2431},
        {"event first, in the same packet",
         {say("Delivered 201 newCall 201 555 201 \r\nerror_ind NOCALL AnswerCall\r\n")},
         2436},
        {"event overtakes the reply",
         {say("Established 201 x 201 555 201 \r\n"), say("error_ind NOMONITOR AnswerCall\r\n", 50ms)},
         2432},
        {"late reply of another request first",
         {say("error_ind SUCCESS MakeCall\r\n"), say("error_ind PENDINGREQUEST AnswerCall\r\n", 30ms)},
         2434},
        {"unknown command reply", {say("error_ind ERROR UnknownCommand\r\n")}, 2446},
        {"a reply word inside an event is no reply",
         {say("Held 201 error_ind SUCCESS\r\n"), say("error_ind NOCALL AnswerCall\r\n", 30ms)},
         2436},
    };
    ASSERT_EQ(connect(), 0);
    // The rows share one connection, so each also shows that the text of the rows before it does
    // not disturb the next request.
    for (const st_Case& c : cases) {
        peer.on("AnswerCall", c.steps);
        EXPECT_EQ(phone.answer("201"), c.expected) << c.name;
    }
    EXPECT_TRUE(DispatchRecorder::sawText("Established 201 x 201 555 201 \r\n")); // events still reach the dispatch
}

TEST_F(STPhoneTest, HelloSkipsALateReplyToAnotherCommand) {
    // The first line names MonitorStart and would give 2431 if it were taken. The hello's own
    // reply comes 30 ms later, so connect has to go on waiting after a complete reply line.
    peer.on("STLI", {say("error_ind NODEVICE MonitorStart\r\n"),
                     say("error_ind SUCCESS STLI;Version=1;DeviceInformation=Standard\r\n", 30ms)});
    EXPECT_EQ(connect(), 0);
}

TEST_F(STPhoneTest, RequestThatTimedOutDoesNotLendItsReplyToTheNext) {
    ASSERT_EQ(connect(), 0);
    // With the device monitored beforehand, dial sends MakeCall alone, and the short time-out
    // below meets that request rather than a MonitorStart.
    ASSERT_EQ(phone.monitorPhone("201"), 0);
    // An empty list of steps keeps the peer silent, so dial ends with the time-out number -3259.
    peer.on("MakeCall", {});
    // The late MakeCall reply comes first, then this request's own, both after its send.
    peer.on("ClearConnection", {say("error_ind SUCCESS MakeCall\r\n"), say("error_ind NOCALL ClearConnection\r\n")});
    phone.setResponseTimeout(0.05f);
    EXPECT_EQ(phone.dial("201", SString("555")), -3259);
    phone.setResponseTimeout(5);
    // Taking the late reply would give 0 for SUCCESS; 2436 is the NOCALL that names
    // ClearConnection.
    EXPECT_EQ(phone.hangup("201"), 2436);
}

// The server answers a raw command once its provider has answered, so after a time-out its reply
// may arrive while the next request waits; it names RawCommand and is not taken for that reply.
TEST_F(STPhoneTest, LateRawCommandReplyIsNotTakenForTheNextReply) {
    ASSERT_EQ(connect(), 0);
    peer.on("{\"method\":\"GET\"}", {});
    // The first line would give 2446 if it were taken. The pause of 30 ms makes it arrive alone,
    // so the client cannot simply pick the last line it has.
    peer.on("ClearConnection",
            {say("error_ind ERROR RawCommand provider\r\n"), say("error_ind NOCALL ClearConnection\r\n", 30ms)});
    phone.setResponseTimeout(0.05f);
    EXPECT_EQ(phone.rawCommand(SString("{\"method\":\"GET\"}")), -3259);
    phone.setResponseTimeout(5);
    EXPECT_EQ(phone.hangup("201"), 2436);
}

TEST_F(STPhoneTest, ResponseTimeOfZeroEndsAWaitForAReplyNotYetThere) {
    ASSERT_EQ(connect(), 0);
    peer.on("AnswerCall", {}); // the reply never comes, however slowly the test runs
    phone.setResponseTimeout(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(phone.answer("201"), -3259);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // no wait, neither "no limit" nor a default
    EXPECT_EQ(phone.getResponseTimeout(), 0.0f);
}

TEST_F(STPhoneTest, ServerClosingWhileARequestWaits) {
    ASSERT_EQ(connect(), 0);
    peer.on("AnswerCall", {hangUp(50ms)});
    // The limit lies far beyond the 50 ms until the peer hangs up, so the wait has to be ended by
    // the closing (-3256) and not by the time-out (-3259).
    phone.setResponseTimeout(30);
    EXPECT_EQ(phone.answer("201"), -3256);
    EXPECT_FALSE(phone.isConnected());
    EXPECT_EQ(phone.hangup("201"), -3256);
}

TEST_F(STPhoneTest, DialMonitorsTheCallingDeviceFirst) {
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(phone.dial("201", SString("555")), 0);
    // The device is monitored since the first dial, so this one sends only its MakeCall.
    ASSERT_EQ(phone.dial("201", SString("556")), 0);
    EXPECT_EQ(requests(), Lines({"MonitorStart 201", "MakeCall 201 555", "MakeCall 201 556"}));
    EXPECT_EQ(phone.monitoredDevicesText(), "201\r");
}

TEST_F(STPhoneTest, DialStopsWhenMonitoringFails) {
    peer.on("MonitorStart", {say("error_ind NODEVICE MonitorStart\r\n")});
    ASSERT_EQ(connect(), 0);
    // The number of the failed MonitorStart becomes the result of dial; no MakeCall follows and
    // the device is not kept.
    EXPECT_EQ(phone.dial("999", SString("555")), 2431);
    EXPECT_EQ(requests(), Lines({"MonitorStart 999"}));
    EXPECT_EQ(phone.monitoredDevicesText(), "");
}

TEST_F(STPhoneTest, MonitorReplyDecidesWhetherTheDeviceCounts) {
    ASSERT_EQ(connect(), 0);
    // NOMULTIPLEINSTANCE is 2445 in the table, but monitorPhone treats it as success: it returns 0
    // and keeps the device. ERROR below is passed on as 2446 and 305 is not kept.
    peer.on("MonitorStart", {say("error_ind NOMULTIPLEINSTANCE MonitorStart\r\n")});
    EXPECT_EQ(phone.monitorPhone("201"), 0);
    peer.on("MonitorStart", {say("error_ind ERROR MonitorStart\r\n")});
    EXPECT_EQ(phone.monitorPhone("305"), 2446);
    EXPECT_EQ(phone.monitorPhone("201"), 0); // already monitored: nothing sent
    EXPECT_EQ(requests(), Lines({"MonitorStart 201", "MonitorStart 305"}));
    EXPECT_EQ(phone.monitoredDevicesText(), "201\r");
}

TEST_F(STPhoneTest, DisconnectStopsMonitoringInKeyOrderAndSaysGoodbye) {
    EXPECT_EQ(phone.disconnect(), 0); // not connected: nothing sent
    ASSERT_EQ(connect(), 0);
    // 305 is monitored before 201, so that the stops, 201 and then 305, can be told from the order
    // of the starts.
    ASSERT_EQ(phone.monitorPhone("305"), 0);
    ASSERT_EQ(phone.monitorPhone("201"), 0);
    EXPECT_EQ(phone.disconnect(), 0);
    EXPECT_EQ(requests(), Lines({"MonitorStart 305", "MonitorStart 201", "MonitorStop 201", "MonitorStop 305", "BYE"}));
    EXPECT_EQ(phone.monitoredDevicesText(), "");
    // Over both disconnect calls, the unconnected one included, the scripts were cleared once.
    EXPECT_EQ(DispatchRecorder::scriptClears, 1);
    waitDisconnected(); // the server ends the connection after its goodbye
}

TEST_F(STPhoneTest, RawCommandIsSentAsTheWholeLine) {
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(phone.rawCommand(SString("MonitorStart 201")), 0);
    EXPECT_EQ(requests(), Lines({"MonitorStart 201"}));
    // A device monitored through a raw command is not entered in the phone's own list, so dial or
    // a reconnect would not know of it.
    EXPECT_EQ(phone.monitoredDevicesText(), "");

    // The reply to a JSON line names RawCommand instead of a word from the line, and has to be
    // accepted as its reply.
    peer.on("{", {say("error_ind INVALIDDEVICEFEATURE RawCommand\r\n")});
    EXPECT_EQ(phone.rawCommand(SString("{\"a\":1}")), 2441);
}

TEST_F(STPhoneTest, LineBreaksInArgumentsAreRefusedBeforeSending) {
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(phone.monitorPhone("20\r1"), -50);
    // Sent as it stands, this would reach the server as two lines, AnswerCall 201 and BYE.
    EXPECT_EQ(phone.answer("201\nBYE"), -50);
    EXPECT_EQ(phone.hangup("201\r\n"), -50);
    // The number is checked before the device is monitored: 201 is a valid device, yet no
    // MonitorStart shows up in the requests below.
    EXPECT_EQ(phone.dial("201", SString("555\r\nMonitorStop 201")), -50);
    EXPECT_EQ(phone.dial("2\n01", SString("555")), -50);
    EXPECT_EQ(phone.rawCommand(SString("BYE\r\nSTLI")), -50);
    // The probe is a marker. Lines arrive in the order they were sent, so once it is answered,
    // anything sent by the refused calls would already be in the peer's list.
    peer.on("probe", {say("error_ind SUCCESS probe\r\n")});
    EXPECT_EQ(phone.rawCommand(SString("probe")), 0);
    EXPECT_EQ(requests(), Lines({"probe"}));
}

TEST_F(STPhoneTest, RequestsWithoutAConnection) {
    EXPECT_EQ(phone.answer("201"), -3256);
    EXPECT_EQ(phone.monitorPhone("201"), -3256);
    EXPECT_EQ(phone.rawCommand(SString("STLI")), -3256);
    EXPECT_EQ(phone.reject("201"), -3256);
    // A request does not open a connection by itself.
    EXPECT_EQ(peer.connections(), 0);
}

// A rejected call is ended the way a hang-up ends one, and the server's answer is the result.
TEST_F(STPhoneTest, RejectClearsTheConnectionAndGivesTheReply) {
    ASSERT_EQ(connect(), 0);
    // The device is part of the key, so only 201 is refused and 202 gets the peer's usual answer.
    peer.on("ClearConnection 201", {say("error_ind NOMONITOR ClearConnection\r\n")});
    EXPECT_EQ(phone.reject("201"), 2432);
    EXPECT_EQ(phone.reject("202"), 0);
    EXPECT_EQ(requests(), Lines({"ClearConnection 201", "ClearConnection 202"}));
}

TEST_F(STPhoneTest, ReconnectMonitorsTheKeptDevicesAgain) {
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(phone.monitorPhone("201"), 0);
    ASSERT_EQ(phone.monitorPhone("305"), 0);
    peer.closeClient(); // the server went away on its own
    waitDisconnected();
    // A connection lost from the other side keeps the device list, whereas disconnect() empties
    // it.
    EXPECT_EQ(phone.monitoredDevicesText(), "201\r305\r");

    peer.on("MonitorStart 305", {say("error_ind NODEVICE MonitorStart\r\n")});
    // A device that can no longer be monitored does not make connect fail; it only drops out of
    // the list, as 305 does here.
    EXPECT_EQ(connect(), 0);
    Lines all = peer.lines();
    // The first three lines belong to the first session: its hello and two MonitorStart requests.
    EXPECT_EQ(Lines(all.begin() + 3, all.end()),
              Lines({"STLI;EventNumbers=On", "MonitorStart 201", "MonitorStart 305"}));
    EXPECT_EQ(phone.monitoredDevicesText(), "201\r");
}

TEST_F(STPhoneTest, ConnectWhileConnectedDropsTheOldSessionWithoutGoodbye) {
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(phone.monitorPhone("201"), 0);
    phone.setResponseTimeout(0.2f); // also the pause after the drop
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(peer.connections(), 2);
    // The second hello follows at once, with no MonitorStop or BYE between, and the kept device is
    // monitored again in the new session.
    EXPECT_EQ(peer.lines(),
              Lines({"STLI;EventNumbers=On", "MonitorStart 201", "STLI;EventNumbers=On", "MonitorStart 201"}));
}

// The texts the shell hands to the host (it makes their line breaks CRs): devices in key order,
// and the log and new messages as they were received.
TEST_F(STPhoneTest, TextsForTheHostListDevicesInKeyOrderAndKeepWhatWasReceived) {
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(phone.monitorPhone("201"), 0);
    ASSERT_EQ(phone.monitorPhone("1001"), 0);
    // Keys are ordered as text, not as numbers: "1001" comes before "201" because '1' sorts before
    // '2'.
    EXPECT_EQ(phone.monitoredDevicesText(), "1001\r201\r");
    // A log entry is a time stamp, a blank and the chunk, hence the leading blank. This read also
    // sets the position from which newMessagesText starts below, so the MonitorStart reply is not
    // among the new messages.
    EXPECT_NE(phone.logText().str().find(" error_ind SUCCESS MonitorStart\r\n"), std::string::npos);

    ASSERT_TRUE(peer.push("Delivered 201 newCall 201 555 201 \r\n"));
    // The push only sends the event; the wait makes sure it was received before the new messages
    // are read.
    ASSERT_TRUE(DispatchRecorder::sawText("Delivered"));
    EXPECT_EQ(phone.newMessagesText(), "Delivered 201 newCall 201 555 201 \r\n");
}

TEST(STPhoneServer, ConversationWithTheRealServer) {
    telvina::test::ServerFixture server;
    const int port = telvina::test::freeTcpPort();
    // The provider's port is a free one where nothing listens, so the server has to answer without
    // a provider.
    server.writeConfig(
        "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(telvina::test::freeTcpPort()) +
        "\nproviderProtocol=HTTP\nserverPort=" + std::to_string(port) + "\n");
    ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();

    STPhone phone;
    phone.setCommunicationDelay(0);
    phone.setResponseTimeout(5);
    ASSERT_EQ(phone.connect(SString("127.0.0.1"), SString(std::to_string(port)), 2.0f), 0);
    EXPECT_EQ(phone.monitorPhone("201"), 2431); // no such phone
    // Monitoring 201 failed just before, so the server answers the hold with NOMONITOR, 2432.
    EXPECT_EQ(phone.rawCommand(SString("HoldCall 201")), 2432);
    EXPECT_EQ(phone.disconnect(), 0);
    // The server closes the connection after the goodbye, so its end is awaited for up to 5
    // seconds before the server is stopped.
    for (int i = 0; i < 500 && phone.isConnected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(phone.isConnected());
    server.stop();
}

} // namespace telvina
