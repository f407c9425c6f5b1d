// Hostile input on the server's port: each request gets its answer, and the server goes on serving
// a client that monitors a phone the whole time.
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

using namespace std::chrono_literals;
using telvina::test::ServerFixture;
using telvina::test::TcpClient;

namespace {

constexpr auto replyWait = 5s;
using telvina::test::helloReply;
const std::string byeReply = "error_ind SUCCESS BYE\r\n";
const std::string& httpOk = telvina::test::httpOkReply;
constexpr size_t oneMiB = 1024 * 1024;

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
        server.writeConfig("providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" +
                           std::to_string(telvina::test::freeTcpPort()) +
                           "\nproviderProtocol=HTTP\nserverPort=" + std::to_string(port) +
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

    // The monitoring client still answers, and a notification sent now is the next line it gets:
    // nothing from the case before has reached it in between.
    void expectStillServing(const std::string& marker) {
        ASSERT_TRUE(monitor.send("STLI\r\n"));
        EXPECT_EQ(monitor.readLine(replyWait), helloReply);
        EXPECT_EQ(answerTo("GET /?extension=201&action=onIncomingCall&local=201&remote=" + marker +
                           " HTTP/1.1\r\n\r\n"),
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
        std::string answer;                  // everything up to the server's close
        std::optional<std::string> event = std::nullopt;   // what the monitoring client gets from it
        const char* logged = nullptr;
    };
    const std::string stalled = "MonitorStart 201\r\nMakeCall 201 555\r\nBYE\r\n";
    const std::string notification = "extension=201&action=onIncomingCall&local=201&remote=";
    const st_Case cases[] = {
        {"CR inside an STLI value", "MonitorStart 2\r01\r\nBYE\r\n", "error_ind NODEVICE MonitorStart\r\n" + byeReply},
        {"LF inside an STLI value ends the line", "MonitorStart 2\n01\r\nBYE\r\n",
         "error_ind NODEVICE MonitorStart\r\nerror_ind ERROR UnknownCommand\r\n" + byeReply},
        {"NUL inside an STLI value", withZero("MonitorStart 20", "1\r\nBYE\r\n"),
         "error_ind NODEVICE MonitorStart\r\n" + byeReply},
        {"CR LF inside a raw command field", R"({"method": "GET", "resource": "/x\r\nHost: elsewhere"})" "\r\nBYE\r\n",
         "error_ind INVALIDDEVICEFEATURE RawCommand\r\n" + byeReply, std::nullopt, "holds a line break"},
        {"CR inside a notification value", "GET /?" + notification + "55\r5 HTTP/1.1\r\n\r\n", httpOk, std::nullopt,
         "Notification with a line break in a value; ignored."},
        {"NUL inside a notification value ends it", withZero("GET /?" + notification + "55", "5 HTTP/1.1\r\n\r\n"),
         httpOk, incoming("55")},
        {"%0D%0A in a notification value", "GET /?" + notification + "555%0D%0AHeld%20201%20noCause%20201 HTTP/1.1\r\n\r\n",
         httpOk, std::nullopt, "Notification with a line break in a value; ignored."},
        {"%0A in a POST notification value",
         post(contentLength(notification.size() + 6), notification + "5%0A55"), httpOk, std::nullopt,
         "Notification with a line break in a value; ignored."},
        {"%00 in a notification value ends it", "GET /?" + notification + "556%00Held HTTP/1.1\r\n\r\n", httpOk,
         incoming("556")},
        {"a raw command nested as deep as the JSON reader goes",
         "{\"method\": " + std::string(999, '[') + std::string(999, ']') + "}\r\nBYE\r\n",
         "error_ind INVALIDDEVICEFEATURE RawCommand\r\n" + byeReply},
        {"a line of 1 MiB", std::string(oneMiB - 2, 'x') + "\r\nBYE\r\n", "error_ind ERROR UnknownCommand\r\n" + byeReply},
        {"a line longer than 1 MiB", std::string(oneMiB, 'x') + "\r\nBYE\r\n", "", std::nullopt,
         "Line longer than 1048576 bytes; connection closed."},
        {"a POST whose body holds STLI lines", post(contentLength(stalled.size()), stalled), httpOk},
        {"STLI lines after a POST body", post(contentLength(3), "a=1" + stalled), httpOk},
        {"a request line without HTTP version", "GET /?" + notification + "5551234567\r\n\r\n", httpOk,
         incoming("5551234567")},
        {"a request line without version or query", "GET /\r\n\r\n", httpOk, std::nullopt,
         "[INCOMING][WARNING] GET request no message."},
        {"both Content-Length and Transfer-Encoding",
         post(contentLength(notification.size() + 3) + "Transfer-Encoding: chunked\r\n",
              notification + "557"),
         "HTTP/1.1 400 Bad Request\r\n", std::nullopt, "both Content-Length and Transfer-Encoding"},
        {"Transfer-Encoding alone", post("Transfer-Encoding: chunked\r\n", "38\r\n" + notification + "558\r\n0\r\n\r\n"),
         "HTTP/1.1 501 Not Implemented\r\n", std::nullopt, "Transfer-Encoding is not supported"},
        {"duplicate Content-Length that differ",
         post(contentLength(notification.size() + 3) + contentLength(2), notification + "559"),
         "HTTP/1.1 400 Bad Request\r\n", std::nullopt, "Content-Length values that differ"},
        {"duplicate Content-Length that agree",
         post(contentLength(notification.size() + 3) + contentLength(notification.size() + 3), notification + "560"),
         httpOk, incoming("560")},
        {"a Content-Length larger than the body", post(contentLength(500), notification + "561"), "", std::nullopt,
         "HTTP request dropped: connection ended inside the body."},
    };
    int index = 0;
    for (const st_Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient peer;
        ASSERT_TRUE(peer.connect(port));
        // A server that closes early (the overlong line) may reset the rest of the sending.
        (void)peer.send(c.bytes);
        (void)peer.shutdownSend();   // the request ends here
        EXPECT_EQ(peer.readUntilClosed(replyWait), c.answer);
        if (c.event) {
            EXPECT_EQ(monitor.readLine(replyWait), *c.event);
        }
        if (c.logged) {
            EXPECT_TRUE(server.waitForLog(c.logged, replyWait)) << c.logged;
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
        {"STLI requests", "STLI\r\nMonitorStart 2\r\nBYE\r\n", helloReply + "error_ind NODEVICE MonitorStart\r\n" + byeReply},
        {"a GET notification", "GET /?extension=201&action=onIncomingCall&local=201&remote=562 HTTP/1.1\r\nHost: x\r\n\r\n",
         httpOk, incoming("562")},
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

} // namespace
