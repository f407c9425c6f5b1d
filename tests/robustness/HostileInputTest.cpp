// Hostile input on the server's port: each request gets its answer, and the server goes on serving
// a client that monitors a phone the whole time.
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

namespace telvina {

using namespace std::chrono_literals;
using telvina::test::ServerFixture;
using telvina::test::TcpClient;

namespace {

constexpr auto replyWait = 5s;
using telvina::test::helloReply;
const std::string byeReply = "error_ind SUCCESS BYE\r\n";
const std::string& httpOk = telvina::test::httpOkReply;
constexpr size_t oneMiB = 1024 * 1024;

const std::string notCleanText = "Notification with a value that is not clean UTF-8 text";

std::string withZero(const std::string& before, const std::string& after) { return before + '\0' + after; }

std::string incoming(const std::string& remote) { return "Delivered 201 newCall 201 " + remote + " 201 \"\"\r\n"; }

std::string post(const std::string& headers, const std::string& body) {
    return "POST /notify HTTP/1.1\r\nHost: server\r\n" + headers + "\r\n" + body;
}

std::string contentLength(size_t length) { return "Content-Length: " + std::to_string(length) + "\r\n"; }

// A phone whose address answers nothing: monitoring it needs no request to the phone.
std::string phoneDefinition() {
    return R"({"port": ")" + std::to_string(telvina::test::freeTcpPort()) + R"(", "protocol": "HTTP",
        "makeCall": {"method": "GET", "resource": "/dial?n=$destinationNumber"}})";
}

class HostileInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = telvina::test::freeTcpPort();
        server.writeFile("phone.json", phoneDefinition());
        // At debug: the start and end of each session are lines that any peer causes at will too.
        server.writeConfig("providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" +
                           std::to_string(telvina::test::freeTcpPort()) +
                           "\nproviderProtocol=HTTP\nserverLogLevel=debug\nserverPort=" + std::to_string(port) +
                           "\nphone 201@127.0.0.1 phone.json\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        ASSERT_TRUE(monitor.connect(port));
        ASSERT_TRUE(monitor.send("MonitorStart 201\r\n"));
        ASSERT_EQ(monitor.readLine(replyWait), "error_ind SUCCESS MonitorStart\r\n");
    }
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
        EXPECT_EQ(server.errorOutput().find("runtime error"), std::string::npos) << server.errorOutput();
        EXPECT_EQ(server.errorOutput().find("Sanitizer"), std::string::npos) << server.errorOutput();
    }

    // Everything the server answers to bytes sent at once, up to its closing of the connection.
    std::string answerTo(const std::string& bytes) {
        TcpClient peer;
        if (!peer.connect(port) || !peer.send(bytes)) return "(not sent)";
        return peer.readUntilClosed(replyWait);
    }

    // The number a sample of the metrics page shows, or -1 when the page lacks it.
    long metric(const std::string& sample) {
        TcpClient reader;
        if (!reader.connect(port) || !reader.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")) return -1;
        const std::string page = reader.readUntilClosed(replyWait);
        const std::size_t at = page.find(sample + " ");
        return at == std::string::npos ? -1 : std::stol(page.substr(at + sample.size() + 1));
    }

    // The monitoring client still answers, and a notification sent now is the next line it gets:
    // nothing from the case before has reached it in between.
    void expectStillServing(const std::string& marker) {
        ASSERT_TRUE(monitor.send("STLI\r\n"));
        EXPECT_EQ(monitor.readLine(replyWait), helloReply);
        EXPECT_EQ(
            answerTo("GET /?extension=201&action=onIncomingCall&local=201&remote=" + marker + " HTTP/1.1\r\n\r\n"),
            httpOk);
        EXPECT_EQ(monitor.readLine(replyWait), incoming(marker));
    }

    ServerFixture server;
    TcpClient monitor;
    int port = 0;
};

TEST_F(HostileInputTest, EachRequestGetsItsAnswerAndTheServerGoesOn) {
    struct st_Case {
        const char* name;
        std::string bytes;
        std::string answer;                              // everything up to the server's close
        std::optional<std::string> event = std::nullopt; // what the monitoring client gets from it
        std::optional<std::string> logged = std::nullopt;
    };
    const std::string stalled = "MonitorStart 201\r\nMakeCall 201 555\r\nBYE\r\n";
    const std::string notification = "extension=201&action=onIncomingCall&local=201&remote=";
    const st_Case cases[] = {
        {"CR inside an STLI value", "MonitorStart 2\r01\r\nBYE\r\n",
         "error_ind INVALPARAM MonitorStart\r\n" + byeReply},
        {"LF inside an STLI value ends the line", "MonitorStart 2\n01\r\nBYE\r\n",
         "error_ind NODEVICE MonitorStart\r\nerror_ind ERROR UnknownCommand\r\n" + byeReply},
        {"NUL inside an STLI value", withZero("MonitorStart 20", "1\r\nBYE\r\n"),
         "error_ind INVALPARAM MonitorStart\r\n" + byeReply},
        {"CR LF inside a raw command field",
         R"({"method": "GET", "resource": "/x\r\nHost: elsewhere"})"
         "\r\nBYE\r\n",
         "error_ind INVALIDDEVICEFEATURE RawCommand\r\n" + byeReply, std::nullopt, "holds a control character"},
        {"CR inside a notification value", "GET /?" + notification + "55\r5 HTTP/1.1\r\n\r\n", httpOk, std::nullopt,
         "Notification with a line break in a value; ignored."},
        {"NUL inside a notification value", withZero("GET /?" + notification + "55", "5 HTTP/1.1\r\n\r\n"), httpOk,
         std::nullopt, notCleanText},
        {"%0D%0A in a notification value",
         "GET /?" + notification + "555%0D%0AHeld%20201%20noCause%20201 HTTP/1.1\r\n\r\n", httpOk, std::nullopt,
         "Notification with a line break in a value; ignored."},
        {"%0A in a POST notification value", post(contentLength(notification.size() + 6), notification + "5%0A55"),
         httpOk, std::nullopt, "Notification with a line break in a value; ignored."},
        {"%00 in a notification value", "GET /?" + notification + "556%00Held HTTP/1.1\r\n\r\n", httpOk, std::nullopt,
         notCleanText},
        // Whole JSON nested 999 deep: beyond the reader's limit of 64 levels, so it is read as no JSON.
        {"a raw command nested 999 deep",
         "{\"method\": " + std::string(999, '[') + std::string(999, ']') + "}\r\nBYE\r\n",
         "error_ind ERROR RawCommand server\r\n" + byeReply},
        {"a raw command nested as deep as the JSON reader goes",
         "{\"method\": " + std::string(63, '[') + std::string(63, ']') + "}\r\nBYE\r\n",
         "error_ind INVALIDDEVICEFEATURE RawCommand\r\n" + byeReply},
        {"a line of 1 MiB", std::string(oneMiB - 2, 'x') + "\r\nBYE\r\n",
         "error_ind ERROR UnknownCommand\r\n" + byeReply},
        {"a line longer than 1 MiB", std::string(oneMiB, 'x') + "\r\nBYE\r\n", "", std::nullopt,
         "Line longer than 1048576 bytes; connection closed."},
        {"a POST whose body holds STLI lines", post(contentLength(stalled.size()), stalled), httpOk},
        {"STLI lines after a POST body", post(contentLength(3), "a=1" + stalled), httpOk},
        {"a request line without HTTP version", "GET /?" + notification + "5551234567\r\n\r\n", httpOk,
         incoming("5551234567")},
        {"a request line without version or query", "GET /\r\n\r\n", httpOk, std::nullopt,
         "[INCOMING][WARNING] GET request no message."},
        {"both Content-Length and Transfer-Encoding",
         post(contentLength(notification.size() + 3) + "Transfer-Encoding: chunked\r\n", notification + "557"),
         "HTTP/1.1 400 Bad Request\r\n", std::nullopt, "both Content-Length and Transfer-Encoding"},
        {"Transfer-Encoding alone",
         post("Transfer-Encoding: chunked\r\n", "38\r\n" + notification + "558\r\n0\r\n\r\n"),
         "HTTP/1.1 501 Not Implemented\r\n", std::nullopt, "Transfer-Encoding is not supported"},
        {"duplicate Content-Length that differ",
         post(contentLength(notification.size() + 3) + contentLength(2), notification + "559"),
         "HTTP/1.1 400 Bad Request\r\n", std::nullopt, "Content-Length values that differ"},
        {"duplicate Content-Length that agree",
         post(contentLength(notification.size() + 3) + contentLength(notification.size() + 3), notification + "560"),
         httpOk, incoming("560")},
        {"a Content-Length larger than the body", post(contentLength(500), notification + "561"), "", std::nullopt,
         "HTTP request dropped: connection ended inside the body."},
        // Values that decode to blanks would forge a reply or shift the words of the event line.
        {"an action that forges a reply",
         "GET /?extension=201&action=error_ind+SUCCESS+MakeCall&local=201&remote=201 HTTP/1.1\r\n\r\n", httpOk,
         std::nullopt, "action is not one word"},
        {"a remote that shifts the event's words",
         "GET /?extension=201&action=onIncomingCall&local=201&remote=555+Delivered+202+newCall+202+999+202 "
         "HTTP/1.1\r\n\r\n",
         httpOk, std::nullopt, "Notification with a blank or control character in a value; ignored."},
        {"an escape sequence in a party", "GET /?" + notification + "555%1B%5B2K HTTP/1.1\r\n\r\n", httpOk,
         std::nullopt, "Notification with a blank or control character in a value; ignored."},
        {"an extension longer than 64 bytes",
         "GET /?extension=" + std::string(65, '7') + "&action=onHoldCall&local=7&remote=5 HTTP/1.1\r\n\r\n", httpOk,
         std::nullopt, "Notification for an extension longer than 64 bytes; ignored."},
        {"a GET request line longer than 8 KiB",
         "GET /?" + notification + std::string(8 * 1024, '5') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long\r\n",
         std::nullopt, "bytes is longer than 8192 bytes; refused."},
        // Control characters in a client's words go nowhere: not to the phone, the log or other clients.
        {"control characters in a MakeCall number",
         "MonitorStart 201\r\nMakeCall 201 TGT\rConnectionCleared" + withZero("", "NUL\x1b[2K\r\nBYE\r\n"),
         "error_ind SUCCESS MonitorStart\r\nerror_ind INVALPARAM MakeCall\r\n" + byeReply, std::nullopt,
         "MakeCall 201 TGT%0DConnectionCleared%00NUL%1B[2K refused: a word holds a control character."},
        {"a tab in a device", "MonitorStart 201\t\r\nBYE\r\n", "error_ind INVALPARAM MonitorStart\r\n" + byeReply},
        {"a forged log line", "X\x1b[2K\rforged" + withZero("", "\r\nBYE\r\n"),
         "error_ind ERROR UnknownCommand\r\n" + byeReply, std::nullopt, "[INCOMING][INFO] X%1B[2K%0Dforged%00\n"},
        {"a flood of empty lines", std::string(1000, '\n') + "BYE\r\n",
         [] {
             std::string replies;
             for (int i = 0; i < 1000; ++i) replies += "error_ind ERROR UnknownCommand\r\n";
             return replies + byeReply;
         }(),
         std::nullopt, "900 log lines of this connection left out (more than 100 a minute)."},
        {"a long notification text is logged cut",
         post(contentLength(60000), "extension=201&action=onHangUp&x=" + std::string(60000 - 32, 'q')), httpOk,
         std::nullopt, std::string(224, 'q') + "... (60000 bytes)\""},
        // Control characters in a raw command's fields would split the provider's request.
        {"a tab in a raw command's method",
         R"({"method": "GET\t", "resource": "/x"})"
         "\r\nBYE\r\n",
         "error_ind INVALIDDEVICEFEATURE RawCommand\r\n" + byeReply, std::nullopt,
         "\"method\" holds a control character"},
        {"a NUL in a raw command's resource",
         R"({"method": "GET", "resource": "/x\u0000y"})"
         "\r\nBYE\r\n",
         "error_ind INVALIDDEVICEFEATURE RawCommand\r\n" + byeReply, std::nullopt,
         "\"resource\" holds a control character"},
        {"a vertical tab in a raw command's resource",
         R"({"method": "GET", "resource": "/x\u000by"})"
         "\r\nBYE\r\n",
         "error_ind INVALIDDEVICEFEATURE RawCommand\r\n" + byeReply, std::nullopt,
         "\"resource\" holds a control character"},
        {"an escape in a raw command's accept",
         R"({"method": "GET", "resource": "/x", "accept": "a\u001bb"})"
         "\r\nBYE\r\n",
         "error_ind INVALIDDEVICEFEATURE RawCommand\r\n" + byeReply, std::nullopt,
         "\"accept\" holds a control character"},
        // The JSON reader's stack limit: a deeply nested command gets its error reply and the session goes on.
        {"a raw command nested thousands deep", "{\"a\":" + std::string(5000, '[') + "\r\nSTLI\r\nBYE\r\n",
         "error_ind ERROR RawCommand server\r\n" + helloReply + byeReply},
    };
    int index = 0;
    for (const st_Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient peer;
        ASSERT_TRUE(peer.connect(port));
        // A server that closes early (the overlong line) may reset the rest of the sending.
        (void)peer.send(c.bytes);
        (void)peer.shutdownSend(); // the request ends here
        EXPECT_EQ(peer.readUntilClosed(replyWait), c.answer);
        if (c.event) {
            EXPECT_EQ(monitor.readLine(replyWait), *c.event);
        }
        if (c.logged) {
            EXPECT_TRUE(server.waitForLog(*c.logged, replyWait)) << *c.logged;
        }
        expectStillServing("9" + std::to_string(index++));
    }
}

TEST_F(HostileInputTest, SlowByteByByteSendersAreServed) {
    struct st_Case {
        const char* name;
        std::string bytes;
        std::string answer;
        std::optional<std::string> event = std::nullopt;
    };
    const std::string notification = "extension=201&action=onIncomingCall&local=201&remote=563";
    const st_Case cases[] = {
        {"STLI requests", "STLI\r\nMonitorStart 2\r\nBYE\r\n",
         helloReply + "error_ind NODEVICE MonitorStart\r\n" + byeReply},
        {"a GET notification",
         "GET /?extension=201&action=onIncomingCall&local=201&remote=562 HTTP/1.1\r\nHost: x\r\n\r\n", httpOk,
         incoming("562")},
        {"a POST notification", post(contentLength(notification.size()), notification), httpOk, incoming("563")},
    };
    int index = 0;
    for (const st_Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient peer;
        ASSERT_TRUE(peer.connect(port));
        for (char byte : c.bytes) {
            ASSERT_TRUE(peer.send(std::string(1, byte)));
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(peer.readUntilClosed(replyWait), c.answer);
        if (c.event) {
            EXPECT_EQ(monitor.readLine(replyWait), *c.event);
        }
        expectStillServing("8" + std::to_string(index++));
    }
}

// Peers that stop in the middle of their HTTP request hold nothing up, and are dropped once the
// request's time limit (ten seconds) has passed.
TEST_F(HostileInputTest, StalledHttpRequestsAreDroppedWhileOthersAreServed) {
    TcpClient inHeaders, inBody;
    ASSERT_TRUE(inHeaders.connect(port));
    ASSERT_TRUE(inHeaders.send("GET /?extension=201&action=onIncomingCall&local=201&remote=564 HTTP/1.1\r\nHost: x"));
    ASSERT_TRUE(inBody.connect(port));
    ASSERT_TRUE(inBody.send(post(contentLength(100), "extension=201&action=onIncomingCall")));
    for (int round = 0; round < 3; ++round) expectStillServing("7" + std::to_string(round));

    EXPECT_EQ(inHeaders.readUntilClosed(15s), "");
    EXPECT_EQ(inBody.readUntilClosed(15s), "");
    EXPECT_TRUE(server.waitForLog("HTTP request dropped: headers incomplete after 10000 ms.", replyWait));
    EXPECT_TRUE(server.waitForLog("HTTP request dropped: body incomplete after 10000 ms.", replyWait));
    expectStillServing("73");
}

// Bytes that are not clean text in a decoded value (a zero byte that would cut it, C1 controls,
// Unicode line ends, overlong or broken UTF-8) make the report ignored as a bad value, before its
// extension is looked up: nothing reaches the monitoring client.
TEST_F(HostileInputTest, NotificationValuesThatAreNotCleanTextAreIgnored) {
    const std::string before = "GET /?extension=201&action=onIncomingCall&local=201&remote=";
    const std::string requests[] = {
        "GET /?extension=201%00evil&action=onIncomingCall&local=201&remote=555 HTTP/1.1\r\n\r\n",
        before + "555%C2%85 HTTP/1.1\r\n\r\n",                                              // NEL, a C1 control
        before + "555%E2%80%A8 HTTP/1.1\r\n\r\n",                                           // LINE SEPARATOR
        before + "%C0%80 HTTP/1.1\r\n\r\n",                                                 // an overlong NUL
        before + "555%ED%A0%80 HTTP/1.1\r\n\r\n",                                           // a surrogate
        before + "555%FF HTTP/1.1\r\n\r\n",                                                 // no UTF-8 at all
        "GET /?extension=201&action=onIncomingCall&local=201%C2&remote=5 HTTP/1.1\r\n\r\n", // cut short
    };
    for (const std::string& request : requests) EXPECT_EQ(answerTo(request), httpOk) << request;
    expectStillServing("70");
    EXPECT_EQ(metric("telvina_notifications_ignored_total{reason=\"bad_value\"}"), std::size(requests));
    EXPECT_EQ(telvina::test::countOf(server.log(), "[Address: 127.0.0.1][WARNING] " + notCleanText),
              std::size(requests));
    // Valid UTF-8 beyond ASCII still passes.
    EXPECT_EQ(answerTo(before + "J%C3%B6rg HTTP/1.1\r\n\r\n"), httpOk);
    EXPECT_EQ(monitor.readLine(replyWait), incoming("J\xc3\xb6rg"));
}

// The Address field of a log line is always an address: text of a report or a request line never
// lands there, nor a library's exception text.
TEST_F(HostileInputTest, LogAddressFieldCannotBeForged) {
    EXPECT_EQ(answerTo("GET /?10.1.2.3][ERROR] Phone 201 not set up: forged HTTP/1.1\r\n\r\n"), httpOk);
    ASSERT_TRUE(monitor.send("MonitorStart 999\r\n"));
    EXPECT_EQ(monitor.readLine(replyWait), "error_ind NODEVICE MonitorStart\r\n");
    ASSERT_TRUE(server.waitForLog("[Address: 127.0.0.1][ERROR] Extension number does not exist: 999", replyWait))
        << server.log();
    ASSERT_TRUE(monitor.send("MonitorStop 999\r\n"));
    EXPECT_EQ(monitor.readLine(replyWait), "error_ind NODEVICE MonitorStop\r\n");
    ASSERT_TRUE(
        server.waitForLog("[Address: 127.0.0.1][ERROR] There was no subscriber with extension number: 999", replyWait))
        << server.log();
    ASSERT_TRUE(
        server.waitForLog("[Address: 127.0.0.1][WARNING] Notification without one of extension, action, "
                          "local and remote; ignored: \"10.1.2.3][ERROR] Phone 201 not set up: forged\"",
                          replyWait))
        << server.log();
    const std::string log = server.log();
    EXPECT_EQ(log.find("[Address: 10.1.2.3"), std::string::npos) << log;
    EXPECT_EQ(log.find("unordered_map"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Address: -500]"), std::string::npos) << log;
}

// Connections reset while they wait in the backlog (the server is stopped meanwhile, so none is
// taken before its reset) are no outsiders: nothing refused is logged or counted, and no socket
// number stands in for an address.
TEST_F(HostileInputTest, ConnectionsResetBeforeAcceptAreNotRefusedOutsiders) {
    ASSERT_EQ(::kill(server.processId(), SIGSTOP), 0);
    for (int i = 0; i < 20; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    ASSERT_EQ(::kill(server.processId(), SIGCONT), 0);
    expectStillServing("71");
    EXPECT_EQ(metric("telvina_connections_refused_total{reason=\"not_allowed\"}"), 0);
    EXPECT_EQ(server.log().find("refused: not in serverAllowedClients"), std::string::npos) << server.log();
}

// Every report of a flood of bad notifications is counted, but the log lines that each of them
// causes (its session's start and end, the warning) share one budget of all connections: 3,000
// such connections would write some 9,000 lines, and the budget lets 6,000 a minute through.
TEST_F(HostileInputTest, FloodOfBadNotificationsStaysWithinTheSharedLogBudget) {
    constexpr int reports = 3000;
    const std::size_t linesBefore = telvina::test::countOf(server.log(), "\n");
    for (int i = 0; i < reports; ++i)
        ASSERT_EQ(answerTo("GET /?extension=201&action=onHoldCall&local=201%01&remote=5 HTTP/1.1\r\n\r\n"), httpOk)
            << i;
    expectStillServing("72");
    EXPECT_EQ(metric("telvina_notifications_ignored_total{reason=\"bad_value\"}"), reports);
    // The lines of such a burst are written in batches: the last of them follow within moments.
    const auto written = [&] { return telvina::test::countOf(server.log(), "\n") - linesBefore; };
    EXPECT_TRUE(telvina::test::eventually([&] { return written() >= 5000u; })) << "the budget lets its lines through";
    EXPECT_LE(written(), 6000u + 20u) << "lines written for " << reports << " reports";
}

// The backlog is the longest the system grants, so a burst of connects waits instead of being
// dropped. ss shows a listening socket's backlog as its send queue.
TEST_F(HostileInputTest, ListenBacklogIsTheSystemsMaximum) {
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    long expected = 0;
    ASSERT_TRUE(limit >> expected);
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char state[32] = {};
    long received = -1, backlog = -1;
    const int read = std::fscanf(pipe, "%31s %ld %ld", state, &received, &backlog);
    ::pclose(pipe);
    ASSERT_EQ(read, 3) << command;
    EXPECT_EQ(backlog, expected);
}

// A number sent with a MakeCall while a call is held becomes the transfer target only once the
// phone has dialled it; here the phone answers nothing, so the transfer names no target.
TEST_F(HostileInputTest, AFailedMakeCallLeavesNoTransferTarget) {
    const std::string report = "GET /?extension=201&local=201&remote=555&action=";
    EXPECT_EQ(answerTo(report + "onHoldCall HTTP/1.1\r\n\r\n"), httpOk);
    EXPECT_EQ(monitor.readLine(replyWait), "Held 201 noCause 201\r\n");
    ASSERT_TRUE(monitor.send("MakeCall 201 999\r\n"));
    EXPECT_EQ(monitor.readLine(replyWait), "error_ind UNAVAILABLEREQUEST MakeCall\r\n");
    EXPECT_EQ(answerTo(report + "onTransferCall HTTP/1.1\r\n\r\n"), httpOk);
    EXPECT_EQ(monitor.readLine(replyWait), "Transferred 201 noCause 201 555 {555, }\r\n");
}

// A configuration file emptied while the server runs is not applied: the clients stay, the port
// stays, and the error is logged once for that text.
TEST_F(HostileInputTest, AnEmptiedConfigurationIsNotApplied) {
    const std::string refusal =
        "[ERROR] Configuration not applied: providerId, providerHostname, serverPort, "
        "providerPort, providerProtocol not set.";
    server.writeConfig("");
    ASSERT_TRUE(server.waitForLog(refusal, 15s)) << server.log();
    expectStillServing("60");
    std::this_thread::sleep_for(6500ms); // one more pass of the watcher over the same text
    EXPECT_EQ(telvina::test::countOf(server.log(), refusal), 1u);
    expectStillServing("61");
}

namespace {

std::string localDateBefore(int days) {
    const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days) * 24 * 3600;
    std::tm local{};
    localtime_r(&then, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

} // namespace

// serverLogKeepDays=2 keeps today's and yesterday's daily file and removes older ones, naming each
// in the log; files that are not daily log files of serverLogFilePath are never touched.
TEST(HostileInputLogs, OldDailyLogFilesAreRemovedWhenAskedTo) {
    ServerFixture server;
    const int port = telvina::test::freeTcpPort();
    const std::string old = "2000-01-01_TelvinaServer.log", yesterday = localDateBefore(1) + "_TelvinaServer.log",
                      older = localDateBefore(2) + "_TelvinaServer.log", other = "2000-01-01_Other.log";
    for (const std::string& name : {old, yesterday, older, other}) server.writeFile(name, "kept?\n");
    server.writeConfig(
        "providerId=custom\nproviderHostname=127.0.0.1\nproviderProtocol=HTTP\nserverLogKeepDays=2\n"
        "serverPort=" +
        std::to_string(port) + "\n");
    ASSERT_TRUE(server.start(port)) << server.output();
    namespace fs = std::filesystem;
    EXPECT_TRUE(telvina::test::eventually([&] { return !fs::exists(server.dir() + old); }));
    EXPECT_TRUE(telvina::test::eventually([&] { return !fs::exists(server.dir() + older); }));
    EXPECT_TRUE(fs::exists(server.dir() + yesterday));
    EXPECT_TRUE(fs::exists(server.dir() + other));
    const std::string removed = "[Address: 0.0.0.0][INFO] Old log file removed (serverLogKeepDays=2): ";
    for (const std::string& name : {old, older})
        EXPECT_TRUE(server.waitForLog(removed + server.dir() + name + "\n", 5s)) << name << "\n" << server.log();
    EXPECT_EQ(telvina::test::countOf(server.log(), "Old log file"), 2u) << server.log();
    EXPECT_TRUE(server.running());
    server.stop();
}

} // namespace

} // namespace telvina
