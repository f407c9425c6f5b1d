// STLI clients wait between their lines without a thread of the server's: many idle clients on
// few server threads, each answered when it speaks again; a line sent in parts with pauses between
// them; a TLS client whose lines come many in one go; TLS handshakes that stall and hold no
// thread; call-control requests that wait for their phones while other clients are served.
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "TestPki.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto replyWait = 10s;
// The first-line limit (10 s) with room for a slow (sanitizer) build.
constexpr auto firstLineWait = 30s;
const std::string& hello = helloReply;
const std::string noDeviceStop = "error_ind NODEVICE MonitorStop\r\n";
// More than the server ever has threads for lines, so that a wait that held one would show.
constexpr int moreThanTheLineThreads = 40;

// The threads of process pid, from /proc; -1 when it cannot be read.
long threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

class IdleClients : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
    }
    // The TLS port is open; one address may hold every client of these tests.
    void start(const std::string& phones = "") {
        const TestPki& pki = TestPki::shared();
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
            "\nproviderProtocol=HTTP\nserverMaxClientsPerAddress=100000\nserverPort=" + std::to_string(port) +
            "\nserverTlsPort=" + std::to_string(tlsPort) + "\nserverTlsCertificateFile=" + pki.serverCertificate +
            "\nserverTlsKeyFile=" + pki.serverKey + "\n" + phones);
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        ASSERT_TRUE(eventually([&] { return TcpClient().connect(tlsPort); }, replyWait)) << server.log();
    }
    static TlsClientOptions trusting() {
        TlsClientOptions options;
        options.caFile = TestPki::shared().caCertificate;
        return options;
    }
    static bool answers(TcpClient& client, const std::string& line, const std::string& reply) {
        return client.send(line) && client.readLine(replyWait) == reply;
    }
    bool greeted(TcpClient& client) { return client.connect(port) && answers(client, "STLI\r\n", hello); }
    bool greetedOverTls(TcpClient& client) {
        return client.connect(tlsPort) && client.startTls(trusting()) && answers(client, "STLI\r\n", hello);
    }
    // A whole round trip of another client: by its end the server has long had what was sent before.
    void roundTripOfAnother() {
        TcpClient other;
        EXPECT_TRUE(greeted(other));
    }

    ServerFixture server;
    int port = freeTcpPort();
    int tlsPort = freeTcpPort();
};

// Each client had a thread of its own before: 2000 idle clients were 2000 threads.
TEST_F(IdleClients, ManyIdleClientsShareFewThreadsAndEachIsAnsweredWhenItSpeaks) {
    start();
    constexpr int clients = 2000;
    std::vector<std::unique_ptr<TcpClient>> idle;
    for (int i = 0; i < clients; ++i) {
        idle.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(greeted(*idle.back())) << "client " << i;
    }
    const long threads = threadsOf(server.processId());
    EXPECT_GT(threads, 0);
    EXPECT_LT(threads, 64) << "threads of the server with " << clients << " idle clients";
    for (int i : {0, 1, clients / 2, clients - 1}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(answers(*idle[i], "MonitorStop 201\r\n", noDeviceStop));
        EXPECT_TRUE(answers(*idle[i], "STLI\r\n", hello));
    }
    TcpClient newcomer;
    EXPECT_TRUE(greeted(newcomer));
}

// The server has taken the first part and waits for the rest when it comes; a part may hold the end
// of one line and the start of the next.
TEST_F(IdleClients, LineSentInPartsIsAnsweredOnceItIsWhole) {
    start();
    const std::string longDevice(20000, '7');
    struct st_Case {
        std::vector<std::string> parts;
        std::string replies;
    };
    const st_Case cases[] = {
        {{"ST", "LI\r\n"}, hello},
        {{"STLI\r", "\n"}, hello},
        {{"STLI\r\nMonitor", "Stop 201\r\n"}, hello + noDeviceStop},
        {{"MonitorStop ", longDevice.substr(0, 9000), longDevice.substr(9000) + "\r\n"}, noDeviceStop},
    };
    for (bool tls : {false, true}) {
        for (const st_Case& testCase : cases) {
            SCOPED_TRACE((tls ? "TLS: " : "plain: ") + testCase.parts.front());
            TcpClient client;
            ASSERT_TRUE(tls ? greetedOverTls(client) : greeted(client));
            for (const std::string& part : testCase.parts) {
                ASSERT_TRUE(client.send(part));
                roundTripOfAnother();
            }
            std::string replies;
            while (replies.size() < testCase.replies.size())
                if (std::optional<std::string> line = client.readLine(replyWait)) {
                    replies += *line;
                } else {
                    break;
                }
            EXPECT_EQ(replies, testCase.replies);
        }
    }
}

// Many lines in one go, in more than one TLS record, after the client sat idle: none of them waits
// in the TLS layer for more input that never comes.
TEST_F(IdleClients, TlsClientThatSendsManyLinesAtOnceAfterIdlingGetsEveryAnswer) {
    start();
    TcpClient client;
    ASSERT_TRUE(greetedOverTls(client));
    roundTripOfAnother();
    constexpr int hellos = 3000; // 18 KB: two records at least
    std::string lines;
    for (int i = 0; i < hellos; ++i) lines += "STLI\r\n";
    ASSERT_TRUE(client.send(lines + "MonitorStop 201\r\n"));
    int answered = 0;
    while (answered < hellos && client.readLine(replyWait) == hello) ++answered;
    EXPECT_EQ(answered, hellos);
    EXPECT_EQ(client.readLine(replyWait), noDeviceStop);
}

// Silent peers and a peer that stops inside its first TLS record, more of them than there are
// threads for lines: a client that does its handshake meanwhile is served, and each stalled one is
// let go at the first-line limit with the reason in the log.
TEST_F(IdleClients, StalledTlsHandshakesHoldNoThreadAndEndAtTheFirstLineLimit) {
    start();
    std::vector<std::unique_ptr<TcpClient>> stalled;
    for (int i = 0; i < moreThanTheLineThreads; ++i) {
        stalled.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(stalled.back()->connect(tlsPort));
    }
    ASSERT_TRUE(stalled.back()->send(std::string("\x16\x03\x01\x02\x00\x01", 6))); // a record's start
    TcpClient served;
    EXPECT_TRUE(greetedOverTls(served));
    for (auto& peer : stalled) EXPECT_TRUE(peer->waitClosed(firstLineWait));
    const std::string note = "[WARNING] TLS handshake failed: handshake not complete within the time limit";
    EXPECT_TRUE(eventually([&] { return countOf(server.log(), note) == stalled.size(); }, replyWait)) << server.log();
    EXPECT_TRUE(answers(served, "STLI\r\n", hello));
}

// The phones take the requests and never confirm: each MakeCall waits until its report comes, which
// the test sends itself once other clients have been served meanwhile.
TEST_F(IdleClients, WaitingCallControlRequestsLeaveOtherClientsServed) {
    PhoneSim sim({"--extension", "301"});
    sim.command("silent on");
    server.writeFile("quiet.json", R"({"port": ")" + sim.portText() +
                                       R"(", "protocol": "HTTP", "makeCall": {"method": "GET", "resource": )"
                                       R"("/api/dial?number=$destinationNumber", "response_timeout": 120}})");
    std::string phones;
    for (int i = 0; i < moreThanTheLineThreads; ++i)
        phones += "phone " + std::to_string(300 + i) + "@127.0.0.1 quiet.json\n";
    start(phones);
    std::vector<std::unique_ptr<TcpClient>> dialling;
    for (int i = 0; i < moreThanTheLineThreads; ++i) {
        const std::string extension = std::to_string(300 + i);
        dialling.push_back(std::make_unique<TcpClient>());
        TcpClient& client = *dialling.back();
        const bool tls = i % 2 != 0;
        ASSERT_TRUE(client.connect(tls ? tlsPort : port));
        if (tls) {
            ASSERT_TRUE(client.startTls(trusting()));
        }
        ASSERT_TRUE(answers(client, "MonitorStart " + extension + "\r\n", "error_ind SUCCESS MonitorStart\r\n"));
        ASSERT_TRUE(client.send("MakeCall " + extension + " 555\r\n"));
    }
    ASSERT_TRUE(eventually(
        [&] {
            return sim.countStartingWith("request GET /api/dial?number=555") ==
                   static_cast<std::size_t>(moreThanTheLineThreads);
        },
        replyWait));

    for (int i = 0; i < moreThanTheLineThreads; ++i) {
        SCOPED_TRACE(i);
        TcpClient other;
        EXPECT_TRUE(i % 2 == 0 ? greeted(other) : greetedOverTls(other));
        EXPECT_TRUE(answers(other, "MonitorStop 201\r\n", noDeviceStop));
    }
    for (int i = 0; i < moreThanTheLineThreads; ++i) {
        const std::string extension = std::to_string(300 + i);
        SCOPED_TRACE(extension);
        TcpClient phone;
        ASSERT_TRUE(phone.connect(port));
        ASSERT_TRUE(phone.send("GET /?extension=" + extension + "&action=onCalling&local=" + extension +
                               "&remote=555 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(phone.readUntilClosed(replyWait), httpOkReply);
        std::optional<std::string> line;
        while ((line = dialling[i]->readLine(replyWait)) && line->rfind("error_ind", 0) != 0) {
        }
        EXPECT_EQ(line, "error_ind SUCCESS MakeCall\r\n");
    }
}

} // namespace

} // namespace telvina
