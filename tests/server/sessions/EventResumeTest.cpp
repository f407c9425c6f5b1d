// Event numbers, the resumption of a returning client from the phones' event histories, and the
// snapshot of a phone's calls, against the real server.
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto replyWait = 10s;
const std::string quietPhone = R"({"port": "1", "protocol": "HTTP"})";

class EventServer : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
    }
    void start(const std::string& options = "") {
        server.writeFile("desk.json", quietPhone);
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
            "\nproviderProtocol=HTTP\nproviderUsername=user\nserverIpAddress=127.0.0.1\nserverPort=" +
            std::to_string(port) + "\n" + options + "phone 201@127.0.0.1 desk.json\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    }
    // A phone's report; the server has recorded and delivered its event when the phone is answered.
    void notify(const std::string& action, const std::string& remote, const std::string& extension = "201") {
        TcpClient phone;
        ASSERT_TRUE(phone.connect(port));
        ASSERT_TRUE(phone.send("GET /?extension=" + extension + "&action=" + action + "&local=" + extension +
                               "&remote=" + remote + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(phone.readUntilClosed(replyWait), httpOkReply);
    }
    // A client after its hello (none when hello is empty); the hello's reply is kept.
    std::unique_ptr<TcpClient> client(const std::string& hello) {
        auto c = std::make_unique<TcpClient>();
        EXPECT_TRUE(c->connect(port));
        if (!hello.empty()) {
            EXPECT_TRUE(c->send(hello + "\r\n"));
            helloAnswer = c->readLine(replyWait).value_or("(none)");
        }
        return c;
    }
    // What the client gets for request, up to and with the line that starts with last.
    static std::string ask(TcpClient& c, const std::string& request, const std::string& last) {
        EXPECT_TRUE(c.send(request + "\r\n"));
        std::string got;
        while (std::optional<std::string> line = c.readLine(replyWait)) {
            got += *line;
            if (line->starts_with(last)) break;
        }
        return got;
    }
    static std::string delivered(const std::string& remote) {
        return "Delivered 201 newCall 201 " + remote + " 201 \"\"\r\n";
    }

    ServerFixture server;
    const int port = freeTcpPort();
    std::string helloAnswer;
};

std::string epochOf(const std::string& reply) {
    const std::string prefix = "error_ind SUCCESS STLI;Version=1;DeviceInformation=Standard;EventNumbers=";
    if (reply.rfind(prefix, 0) != 0 || reply.size() < prefix.size() + 3) return "";
    const std::string epoch = reply.substr(prefix.size(), reply.size() - prefix.size() - 2);
    const bool hex = epoch.find_first_not_of("0123456789abcdef") == std::string::npos;
    return hex && reply.compare(reply.size() - 2, 2, "\r\n") == 0 ? epoch : "";
}

// A session that asks for event numbers gets one after each line of a phone (after its
// DeviceInformation line), and an epoch that a restart changes; a session beside it that did not
// ask sees the lines as before.
TEST_F(EventServer, NumbersFollowEveryLineOfASessionThatAsksAndTheEpochChangesAtEveryStart) {
    start("serverDeviceInformation=Standard\n");
    std::unique_ptr<TcpClient> numbered = client("STLI;Version=2;EventNumbers=On");
    const std::string firstEpoch = epochOf(helloAnswer);
    ASSERT_FALSE(firstEpoch.empty()) << helloAnswer;
    std::unique_ptr<TcpClient> plain = client("STLI;Version=2");
    EXPECT_EQ(helloAnswer, "error_ind SUCCESS STLI;Version=1;DeviceInformation=Standard\r\n");
    for (TcpClient* c : {numbered.get(), plain.get()})
        EXPECT_EQ(ask(*c, "MonitorStart 201", "error_ind"), "error_ind SUCCESS MonitorStart\r\n");
    notify("onIncomingCall", "555");
    notify("onAnswerCall", "555");
    const std::string bye = "error_ind SUCCESS BYE\r\n";
    const std::string established = "Established 201 newCall 201 555 201 \"\"\r\n";
    EXPECT_EQ(ask(*numbered, "BYE", "error_ind"), delivered("555") + "DeviceInformation 201 1 (desk)\r\n" +
                                                      "EventNumber 201 1\r\n" + established + "EventNumber 201 2\r\n" +
                                                      bye);
    EXPECT_EQ(ask(*plain, "BYE", "error_ind"),
              delivered("555") + "DeviceInformation 201 1 (desk)\r\n" + established + bye);

    server.stop();
    ASSERT_TRUE(server.start(port)) << server.errorOutput();
    client("STLI;EventNumbers=On");
    const std::string secondEpoch = epochOf(helloAnswer);
    EXPECT_FALSE(secondEpoch.empty()) << helloAnswer;
    EXPECT_NE(secondEpoch, firstEpoch);
}

struct st_ResumeCase {
    const char* name;
    const char* request;
    std::vector<std::string> replayed; // the remotes of the Delivered lines given back, in order
    const char* lost;                  // the EventsLost line's count; empty: none
};

void PrintTo(const st_ResumeCase& c, std::ostream* out) { *out << c.name; }

class ResumeTest : public EventServer, public ::testing::WithParamInterface<st_ResumeCase> {};

// Five incoming calls (events 1 to 5) into a history of three; then the client resumes, and the
// next event reaches it as a monitoring client's.
TEST_P(ResumeTest, TheClientGetsWhatItMissedThenTheLiveEvents) {
    const st_ResumeCase& c = GetParam();
    start("serverEventHistory=3\n");
    for (const char* remote : {"501", "502", "503", "504", "505"}) notify("onIncomingCall", remote);
    std::unique_ptr<TcpClient> resumed = client("STLI;EventNumbers=On");
    std::string expected;
    if (*c.lost != '\0') expected += "EventsLost 201 " + std::string(c.lost) + "\r\n";
    for (const std::string& remote : c.replayed)
        expected += delivered(remote) + "EventNumber 201 " + std::string(1, remote.back()) + "\r\n";
    EXPECT_EQ(ask(*resumed, c.request, "error_ind"), expected + "error_ind SUCCESS MonitorResume\r\n");
    notify("onIncomingCall", "506");
    EXPECT_EQ(ask(*resumed, "BYE", "error_ind"), delivered("506") + "EventNumber 201 6\r\nerror_ind SUCCESS BYE\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResumeTest,
    ::testing::Values(st_ResumeCase{"nothingMissed", "MonitorResume 201 5", {}, ""},
                      st_ResumeCase{"someMissed", "MonitorResume 201 3", {"504", "505"}, ""},
                      st_ResumeCase{"moreMissedThanStored", "MonitorResume 201 0", {"503", "504", "505"}, "2"},
                      st_ResumeCase{"aboveTheNewest", "MonitorResume 201 9", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusals are MonitorStart's, and a number that is no number is an invalid parameter; a
// client that was refused monitors nothing.
TEST_F(EventServer, ResumeRefusesAnUnknownDeviceAndANumberThatIsNone) {
    start();
    std::unique_ptr<TcpClient> c = client("");
    EXPECT_EQ(ask(*c, "MonitorResume 999 0", "error_ind"), "error_ind NODEVICE MonitorResume\r\n");
    for (const char* bad :
         {"MonitorResume 201 -1", "MonitorResume 201 x", "MonitorResume 201", "MonitorResume 201 1 2"})
        EXPECT_EQ(ask(*c, bad, "error_ind"), "error_ind INVALPARAM MonitorResume\r\n") << bad;
    EXPECT_EQ(ask(*c, "AnswerCall 201", "error_ind"), "error_ind NOMONITOR AnswerCall\r\n");
}

// A session that never asked for numbers gets the replayed lines as plain as its live ones.
TEST_F(EventServer, ResumeGivesAPlainSessionPlainLines) {
    start();
    notify("onIncomingCall", "555");
    std::unique_ptr<TcpClient> c = client("");
    EXPECT_EQ(ask(*c, "MonitorResume 201 0", "error_ind"), delivered("555") + "error_ind SUCCESS MonitorResume\r\n");
}

struct st_SnapshotCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> reports; // action and remote party
    const char* device;
    std::string answer;
};

void PrintTo(const st_SnapshotCase& c, std::ostream* out) { *out << c.name; }

class SnapshotTest : public EventServer, public ::testing::WithParamInterface<st_SnapshotCase> {};

// The snapshot needs no monitoring.
TEST_P(SnapshotTest, EachCallOfTheDeviceIsOneLine) {
    const st_SnapshotCase& c = GetParam();
    start();
    for (const auto& [action, remote] : c.reports) notify(action, remote);
    std::unique_ptr<TcpClient> asking = client("");
    EXPECT_EQ(ask(*asking, "SnapshotDevice " + std::string(c.device), "error_ind"), c.answer);
}

const std::string snapshotDone = "error_ind SUCCESS SnapshotDevice\r\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, SnapshotTest,
    ::testing::Values(
        st_SnapshotCase{
            "ringing", {{"onIncomingCall", "555"}}, "201", "Snapshot 201 ringing 201 555\r\n" + snapshotDone},
        st_SnapshotCase{"dialling", {{"onCalling", "777"}}, "201", "Snapshot 201 dialling 201 777\r\n" + snapshotDone},
        st_SnapshotCase{"connected",
                        {{"onIncomingCall", "555"}, {"onAnswerCall", "555"}},
                        "201",
                        "Snapshot 201 connected 201 555\r\n" + snapshotDone},
        st_SnapshotCase{
            "heldBesideANewCall",
            {{"onIncomingCall", "555"}, {"onAnswerCall", "555"}, {"onHoldCall", "555"}, {"onCalling", "777"}},
            "201",
            "Snapshot 201 held 201 555\r\nSnapshot 201 dialling 201 777\r\n" + snapshotDone},
        st_SnapshotCase{
            "retrieved",
            {{"onIncomingCall", "555"}, {"onAnswerCall", "555"}, {"onHoldCall", "555"}, {"onRetrieveCall", "555"}},
            "201",
            "Snapshot 201 connected 201 555\r\n" + snapshotDone},
        st_SnapshotCase{"conferenceConnectsEveryCall",
                        {{"onIncomingCall", "555"},
                         {"onAnswerCall", "555"},
                         {"onHoldCall", "555"},
                         {"onCalling", "777"},
                         {"onConference", "777"}},
                        "201",
                        "Snapshot 201 connected 201 555\r\nSnapshot 201 connected 201 777\r\n" + snapshotDone},
        // The report names where the call went, not who called.
        st_SnapshotCase{"deflectedCallLeaves",
                        {{"onCalling", "777"}, {"onIncomingCall", "555"}, {"onDeflect", "600"}},
                        "201",
                        "Snapshot 201 dialling 201 777\r\n" + snapshotDone},
        st_SnapshotCase{"idleAfterHangUp", {{"onIncomingCall", "555"}, {"onHangUp", "555"}}, "201", snapshotDone},
        st_SnapshotCase{"idleNeverCalled", {}, "201", snapshotDone},
        st_SnapshotCase{"unknownDevice", {}, "999", "error_ind NODEVICE SnapshotDevice\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

} // namespace telvina
