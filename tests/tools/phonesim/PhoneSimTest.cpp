// The simulator binary driven over HTTP and standard input, reporting to a local action-URL receiver.
#include "LocalHttpServer.h"
#include "PhoneSim.h"
#include "PhoneSimRequests.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace telvina::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> allActions = {"onIncomingCall", "onCalling",      "onAnswerCall",  "onHangUp",
                                             "onHoldCall",     "onRetrieveCall", "onTransferCall"};

std::string post(const std::string& target, const std::string& body, const std::string& headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The form that points each named action at url + "?action=NAME&local=$local&remote=$remote".
std::string configForm(const std::string& url, const std::vector<std::string>& actions) {
    std::string form;
    for (const auto& action : actions) {
        if (!form.empty()) form += "&";
        form += action + "=" + formEncode(url + "?action=" + action + "&local=$local&remote=$remote");
    }
    return form;
}

// A key press or control request, and the reports it causes, in order.
struct st_Step {
    std::string stdinCommand; // empty: the HTTP request below
    std::string httpTarget;
    std::vector<std::string> reports;
};

// A simulator whose seven action URLs point at a local receiver.
class PhoneSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(statusOf(exchange(sim.port(), post("/api/config", configForm(receiverUrl(), allActions)))), 200);
    }

    std::string receiverUrl() const { return "http://127.0.0.1:" + receiver.portText() + "/"; }

    // The target of the next report the receiver gets; "" when none comes.
    std::string nextReport() {
        size_t index = reportsSeen++;
        if (!receiver.waitForRequests(index + 1, 5s)) return "";
        return receiver.requests()[index].target();
    }

    void play(const std::vector<st_Step>& steps) {
        for (const st_Step& step : steps) {
            SCOPED_TRACE(step.stdinCommand + step.httpTarget);
            if (step.stdinCommand.empty()) {
                EXPECT_EQ(httpGet(sim.port(), step.httpTarget), 200);
            } else {
                sim.command(step.stdinCommand);
            }
            for (const std::string& report : step.reports) EXPECT_EQ(nextReport(), report);
        }
    }

    LocalHttpServer receiver;
    PhoneSim sim;
    size_t reportsSeen = 0;
};

TEST_F(PhoneSimTest, DialIsAnsweredAndThenReportedAsOnCalling) {
    EXPECT_EQ(httpGet(sim.port(), "/api/dial?number=%2B49%20555"), 200);
    EXPECT_TRUE(sim.waitForLine("request GET /api/dial?number=%2B49%20555"));
    EXPECT_EQ(nextReport(), "/?action=onCalling&local=201&remote=%2B49%20555");
    EXPECT_TRUE(sim.waitForLine("notify " + receiverUrl() + "?action=onCalling&local=201&remote=%2B49%20555"));
}

TEST_F(PhoneSimTest, KeysAndControlRequestsReportOnTheCurrentCall) {
    const std::vector<st_Step> steps = {
        {"ring 555", "", {"/?action=onIncomingCall&local=201&remote=555"}},
        {"", "/api/answer", {"/?action=onAnswerCall&local=201&remote=555"}},
        {"hold", "", {"/?action=onHoldCall&local=201&remote=555"}},
        {"", "/api/retrieve", {"/?action=onRetrieveCall&local=201&remote=555"}},
        {"", "/api/hold", {"/?action=onHoldCall&local=201&remote=555"}},
        {"retrieve", "", {"/?action=onRetrieveCall&local=201&remote=555"}},
        {"ring sip:7@host", "", {"/?action=onIncomingCall&local=201&remote=sip%3A7%40host"}},
        {"hangup", "", {"/?action=onHangUp&local=201&remote=sip%3A7%40host"}},
        {"", "/api/hangup", {"/?action=onHangUp&local=201&remote=sip%3A7%40host"}},
    };
    play(steps);
}

// The transfer key holds the call it is pressed on (reported first), then transfers: at once with
// a call already on hold or a target given, otherwise once the target number is dialled. The
// transfer report names the party that was transferred.
TEST_F(PhoneSimTest, TransferKeyHoldsTheCallThenTransfersIt) {
    const std::vector<st_Step> steps = {
        // Hold, consultation call, transfer key.
        {"ring 555", "", {"/?action=onIncomingCall&local=201&remote=555"}},
        {"", "/api/hold", {"/?action=onHoldCall&local=201&remote=555"}},
        {"", "/api/dial?number=303", {"/?action=onCalling&local=201&remote=303"}},
        {"",
         "/api/transfer",
         {"/?action=onHoldCall&local=201&remote=303", "/?action=onTransferCall&local=201&remote=555"}},
        // Transfer key first, then the target number.
        {"ring 556", "", {"/?action=onIncomingCall&local=201&remote=556"}},
        {"", "/api/transfer", {"/?action=onHoldCall&local=201&remote=556"}},
        {"", "/api/dial?number=304", {"/?action=onTransferCall&local=201&remote=556"}},
        // A target given with the key, over HTTP and at the phone.
        {"ring 557", "", {"/?action=onIncomingCall&local=201&remote=557"}},
        {"",
         "/api/transfer?number=300",
         {"/?action=onHoldCall&local=201&remote=557", "/?action=onTransferCall&local=201&remote=557"}},
        {"ring 558", "", {"/?action=onIncomingCall&local=201&remote=558"}},
        {"transfer 301",
         "",
         {"/?action=onHoldCall&local=201&remote=558", "/?action=onTransferCall&local=201&remote=558"}},
        // A retrieved call ends the waiting transfer: the next number is an ordinary call.
        {"transfer", "", {"/?action=onHoldCall&local=201&remote=558"}},
        {"retrieve", "", {"/?action=onRetrieveCall&local=201&remote=558"}},
        {"", "/api/dial?number=305", {"/?action=onCalling&local=201&remote=305"}},
    };
    play(steps);
}

TEST_F(PhoneSimTest, ConfigurationKeepsFieldsItDoesNotName) {
    LocalHttpServer other;
    std::string otherUrl = "http://127.0.0.1:" + other.portText() + "/";
    ASSERT_EQ(statusOf(exchange(sim.port(), post("/api/config", configForm(otherUrl, {"onHoldCall"}) + "&unknown=x"))),
              200);
    sim.command("hold");
    ASSERT_TRUE(other.waitForRequests(1, 5s));
    EXPECT_EQ(other.requests()[0].target(), "/?action=onHoldCall&local=201&remote=");
    sim.command("ring 9");
    EXPECT_EQ(nextReport(), "/?action=onIncomingCall&local=201&remote=9");
}

TEST_F(PhoneSimTest, StatusAnswersControlRequestsWithoutCarryingThemOut) {
    sim.command("status 404");
    sim.command("ring 1"); // its report shows that the command before it has been taken
    ASSERT_EQ(nextReport(), "/?action=onIncomingCall&local=201&remote=1");
    EXPECT_EQ(httpGet(sim.port(), "/api/dial?number=2"), 404);
    EXPECT_EQ(statusOf(exchange(sim.port(), post("/api/config", "onIncomingCall=http%3A%2F%2F127.0.0.1%3A1%2F"))), 404);
    sim.command("status 503");
    sim.command("ring 3");
    EXPECT_EQ(nextReport(), "/?action=onIncomingCall&local=201&remote=3");
    EXPECT_EQ(httpGet(sim.port(), "/api/answer"), 503);
    sim.command("status 200");
    sim.command("ring 4");
    EXPECT_EQ(nextReport(), "/?action=onIncomingCall&local=201&remote=4");
    EXPECT_EQ(httpGet(sim.port(), "/api/answer"), 200);
    EXPECT_EQ(nextReport(), "/?action=onAnswerCall&local=201&remote=4");
}

TEST_F(PhoneSimTest, OtherRequestsGetNotFound) {
    const std::string requests[] = {
        "GET / HTTP/1.1\r\n\r\n",
        "GET /api/nothing HTTP/1.1\r\n\r\n",
        "GET /api/config HTTP/1.1\r\n\r\n",
        "POST /api/dial?number=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "DELETE /api/hangup HTTP/1.1\r\n\r\n",
        "GET /apidial?number=1 HTTP/1.1\r\n\r\n",
        "GET /api HTTP/1.1\r\n\r\n",
    };
    for (const auto& request : requests) {
        EXPECT_EQ(statusOf(exchange(sim.port(), request)), 404) << request;
    }
    sim.command("ring 5");
    EXPECT_EQ(nextReport(), "/?action=onIncomingCall&local=201&remote=5");
}

TEST_F(PhoneSimTest, StallHoldsConnectionsUnanswered) {
    sim.command("stall on");
    sim.command("ring 0"); // taken after the stall switch
    ASSERT_EQ(nextReport(), "/?action=onIncomingCall&local=201&remote=0");
    TcpClient client;
    ASSERT_TRUE(client.connect(sim.port()));
    ASSERT_TRUE(client.send("GET /api/dial?number=1 HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(sim.waitForLine("request GET /api/dial?number=1"));
    EXPECT_FALSE(client.waitClosed(300ms));
    sim.command("stall off");
    EXPECT_TRUE(client.waitClosed(3s));
    EXPECT_EQ(client.readUntilClosed(100ms), "");
    EXPECT_EQ(httpGet(sim.port(), "/api/dial?number=2"), 200);
    EXPECT_EQ(nextReport(), "/?action=onCalling&local=201&remote=2");
}

TEST_F(PhoneSimTest, DelayAnswersLate) {
    sim.command("delay 0.8");
    sim.command("ring 0");
    ASSERT_EQ(nextReport(), "/?action=onIncomingCall&local=201&remote=0");
    // The delay runs from when the simulator reads the request, so it is a lower bound here
    // however slowly this machine runs.
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(httpGet(sim.port(), "/api/hold"), 200);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 800ms);
    EXPECT_EQ(nextReport(), "/?action=onHoldCall&local=201&remote=0");
}

TEST_F(PhoneSimTest, SilentReportsNothing) {
    sim.command("silent on");
    EXPECT_EQ(httpGet(sim.port(), "/api/dial?number=1"), 200);
    sim.command("ring 2");
    sim.command("silent off");
    sim.command("ring 3");
    EXPECT_EQ(nextReport(), "/?action=onIncomingCall&local=201&remote=3");
    const std::string reported = "notify " + receiverUrl() + "?action=onIncomingCall&local=201&remote=3";
    EXPECT_TRUE(sim.waitForLine(reported));
    const std::vector<std::string> output = sim.lines();
    for (auto line = output.begin(); line != output.end() && *line != reported; ++line)
        EXPECT_EQ(line->find("notify"), std::string::npos) << *line;
}

TEST_F(PhoneSimTest, ConfirmDelayReportsAfterTheAnswer) {
    sim.command("confirm-delay 0.5");
    sim.command("ring 0"); // key presses are not delayed
    ASSERT_EQ(nextReport(), "/?action=onIncomingCall&local=201&remote=0");
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(httpGet(sim.port(), "/api/answer"), 200);
    EXPECT_EQ(nextReport(), "/?action=onAnswerCall&local=201&remote=0");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
}

TEST_F(PhoneSimTest, ManyRequestsAtOnceAreAllAnsweredAndReported) {
    constexpr int count = 40;
    std::vector<std::future<int>> answers;
    for (int i = 0; i < count; ++i) {
        answers.push_back(std::async(std::launch::async, [this] { return httpGet(sim.port(), "/api/hold"); }));
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get(), 200);
    EXPECT_TRUE(receiver.waitForRequests(count, 10s));
}

TEST_F(PhoneSimTest, BadRequestsAreRefusedAndLeaveThePhoneWorking) {
    const struct {
        std::string raw;
        int status;
    } cases[] = {
        {"NONSENSE\r\n\r\n", 400},
        {"GET /api/hold\r\n\r\n", 400},
        {"GET /api/hold HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"POST /api/config HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"GET /api/hold HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", 413},
        {"POST /api/config HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusOf(exchange(sim.port(), c.raw)), c.status) << c.raw.substr(0, 60);
    }
    TcpClient vanishing; // half a request, then gone
    ASSERT_TRUE(vanishing.connect(sim.port()));
    ASSERT_TRUE(vanishing.send("POST /api/config HTTP/1.1\r\nContent-Length: 50\r\n\r\nonHold"));
    vanishing.close();
    EXPECT_EQ(httpGet(sim.port(), "/api/hold"), 200);
    EXPECT_EQ(nextReport(), "/?action=onHoldCall&local=201&remote=");
}

TEST_F(PhoneSimTest, BodyLineShowsLineBreaksEscaped) {
    EXPECT_EQ(statusOf(exchange(sim.port(), post("/api/config", "a=1\r\nb=2\n"))), 200);
    EXPECT_TRUE(sim.waitForLine("body a=1\\r\\nb=2\\n"));
}

TEST(PhoneSimReports, UndeliverableReportsAreNamed) {
    LocalHttpServer closed;
    std::string closedUrl = "http://127.0.0.1:" + closed.portText() + "/";
    closed.setMode(LocalHttpServer::Mode::closeWithoutAnswer);
    const struct {
        std::string urlValue; // configured for onIncomingCall; empty: not configured
        std::string line;
    } cases[] = {
        {"", "notify-failed onIncomingCall"},
        {closedUrl + "?x=1", "notify-failed " + closedUrl + "?x=1"},
        {"ftp://127.0.0.1/", "notify-failed ftp://127.0.0.1/"},
        {closedUrl + "?x=1\r\nX-Injected: 1", "notify-failed " + closedUrl + "?x=1\\r\\nX-Injected: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        PhoneSim sim;
        if (!c.urlValue.empty()) {
            std::string form = "onIncomingCall=" + formEncode(c.urlValue);
            ASSERT_EQ(statusOf(exchange(sim.port(), post("/api/config", form))), 200);
        }
        sim.command("ring 555");
        EXPECT_TRUE(sim.waitForLine(c.line));
    }
    for (const auto& request : closed.requests()) {
        EXPECT_EQ(request.header("X-Injected"), "");
    }
}

TEST(PhoneSimOptions, ExtensionNamesTheLocalParty) {
    LocalHttpServer receiver;
    PhoneSim sim({"--extension", "sip:301@desk"});
    std::string url = "http://127.0.0.1:" + receiver.portText() + "/";
    ASSERT_EQ(statusOf(exchange(sim.port(), post("/api/config", configForm(url, {"onCalling"})))), 200);
    EXPECT_EQ(httpGet(sim.port(), "/api/dial?number=5"), 200);
    ASSERT_TRUE(receiver.waitForRequests(1, 5s));
    EXPECT_EQ(receiver.requests()[0].target(), "/?action=onCalling&local=sip%3A301%40desk&remote=5");
}

TEST(PhoneSimOptions, CredentialsAreRequiredOnEveryRequest) {
    PhoneSim sim({"--user", "admin", "--password", "se:cret"});
    const struct {
        std::string authorization;
        int status;
    } cases[] = {
        {"", 401},
        {"Authorization: Basic YWRtaW46c2U6Y3JldA==\r\n", 200}, // admin:se:cret
        {"authorization: basic YWRtaW46c2U6Y3JldA==\r\n", 200},
        {"Authorization: Basic YWRtaW46c2U6Y3JldA\r\n", 200},   // padding left out
        {"Authorization: Basic YWRtaW46c2U=\r\n", 401},         // admin:se
        {"Authorization: Basic YWRtaW46c2U6Y3JldDE=\r\n", 401}, // admin:se:cret1
        {"Authorization: Basic !!!!\r\n", 401},
        {"Authorization: Bearer YWRtaW46c2U6Y3JldA==\r\n", 401},
    };
    for (const auto& c : cases) {
        std::string response = exchange(sim.port(), "GET /api/hold HTTP/1.1\r\n" + c.authorization + "\r\n");
        EXPECT_EQ(statusOf(response), c.status) << c.authorization;
        if (c.status == 401) {
            EXPECT_NE(response.find("WWW-Authenticate: Basic"), std::string::npos);
        }
    }
    EXPECT_EQ(httpGet(sim.port(), "/nothing", "Authorization: Basic YWRtaW46c2U6Y3JldA==\r\n"), 404);
    EXPECT_EQ(httpGet(sim.port(), "/nothing"), 401);
}

// True when a TCP connection to address:port is accepted.
bool accepts(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &target.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return connected;
}

TEST(PhoneSimOptions, ListenNamesTheAddress) {
    PhoneSim sim({"--listen", "127.0.0.2"});
    EXPECT_TRUE(accepts("127.0.0.2", sim.port()));
    EXPECT_FALSE(accepts("127.0.0.1", sim.port()));
}

TEST(PhoneSimLifecycle, EndsOnQuitOrEndOfInput) {
    {
        PhoneSim sim;
        sim.command("no such command");
        sim.command("status 99");
        sim.command("quit");
        EXPECT_EQ(sim.waitExit(3s), 0);
    }
    PhoneSim sim;
    sim.closeInput();
    EXPECT_EQ(sim.waitExit(3s), 0);
}

TEST(PhoneSimLifecycle, QuitDoesNotWaitForOpenConnections) {
    PhoneSim sim;
    sim.command("stall on");
    TcpClient stalled;
    TcpClient halfSent;
    ASSERT_TRUE(stalled.connect(sim.port()));
    ASSERT_TRUE(stalled.send("GET /api/hold HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(sim.waitForLine("request GET /api/hold"));
    ASSERT_TRUE(halfSent.connect(sim.port()));
    ASSERT_TRUE(halfSent.send("GET /api/hold HTTP/1.1\r\n"));
    sim.command("quit");
    EXPECT_EQ(sim.waitExit(3s), 0);
}

TEST(PhoneSimLifecycle, RefusesBadOptions) {
    const std::vector<std::vector<std::string>> cases = {{"--port", "70000"}, {"--user", "u"},     {"--port"},
                                                         {"--colour", "red"}, {"--listen", "pbx"}, {"--listen", "::1"}};
    for (const auto& options : cases) {
        EXPECT_THROW(PhoneSim{options}, std::runtime_error) << options[0];
    }
}

} // namespace
} // namespace telvina::test
