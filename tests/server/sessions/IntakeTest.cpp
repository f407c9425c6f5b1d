// Phones' reports as the accept loops take them, against the real server: a report is answered and
// its event delivered whatever other connections do meanwhile, each phone's events reach a
// monitoring client in the order the phone sent them however the loops share the reports, reports
// over the TLS port, a second server on a port that listens already, and the log of a burst of
// reports after a stop.
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "TestPki.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto replyWait = 10s;
const std::string quietPhone = R"({"port": "1", "protocol": "HTTP"})";
// Sixteen phones, 201 to 216.
const std::vector<std::string> extensions = [] {
    std::vector<std::string> names;
    for (int extension = 201; extension <= 216; ++extension) names.push_back(std::to_string(extension));
    return names;
}();

std::string reportOf(const std::string& extension, int number) {
    return "GET /?extension=" + extension + "&action=onIncomingCall&local=" + extension +
           "&remote=" + std::to_string(number) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string deliveredLine(const std::string& extension, int number) {
    return "Delivered " + extension + " newCall " + extension + " " + std::to_string(number) + " " + extension +
           " \"\"\r\n";
}

// More connections than the server has accept loops on any machine the tests run on.
int manyConnections() { return 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 2; }

class Intake : public ::testing::Test {
protected:
    void TearDown() override {
        if (!stoppedHere) {
            EXPECT_TRUE(server.running()) << server.errorOutput();
        }
        server.stop();
    }
    void start(const std::string& options = "") {
        server.writeFile("desk.json", quietPhone);
        std::string phones;
        for (const std::string& extension : extensions) phones += "phone " + extension + "@127.0.0.1 desk.json\n";
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
            "\nproviderProtocol=HTTP\nproviderUsername=user\nserverIpAddress=127.0.0.1\nserverPort=" +
            std::to_string(port) + "\nserverMaxClientsPerAddress=100000\n" + options + phones);
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    }
    // A client that monitors every phone.
    std::unique_ptr<TcpClient> monitor() {
        auto client = std::make_unique<TcpClient>();
        EXPECT_TRUE(client->connect(port));
        for (const std::string& extension : extensions) {
            EXPECT_TRUE(client->send("MonitorStart " + extension + "\r\n"));
            EXPECT_EQ(client->readLine(replyWait).value_or("(none)"), "error_ind SUCCESS MonitorStart\r\n");
        }
        return client;
    }
    // The answer to one report on a connection of its own, to toPort over TLS with tls.
    std::string report(const std::string& extension, int number, const TlsClientOptions* tls = nullptr,
                       int toPort = 0) {
        TcpClient phone;
        if (!phone.connect(toPort != 0 ? toPort : port)) return "(no connection)";
        if (tls != nullptr && !phone.startTls(*tls)) return "(no handshake)";
        if (!phone.send(reportOf(extension, number))) return "(not sent)";
        return phone.readUntilClosed(replyWait);
    }

    ServerFixture server;
    const int port = freeTcpPort();
    bool stoppedHere = false; // the test stops the server itself
};

// Connections that say nothing, or half a request, and a TLS one that never begins its handshake,
// are held while they wait; meanwhile every report is answered and its event delivered.
TEST_F(Intake, ConnectionsThatSayNothingHoldUpNoReport) {
    const int tlsPort = freeTcpPort();
    start("serverTlsPort=" + std::to_string(tlsPort) + "\nserverTlsCertificateFile=" +
          TestPki::shared().serverCertificate + "\nserverTlsKeyFile=" + TestPki::shared().serverKey + "\n");
    ASSERT_TRUE(eventually([&] { return TcpClient().connect(tlsPort); }, replyWait));
    std::vector<std::unique_ptr<TcpClient>> quiet;
    for (int i = 0; i < manyConnections(); ++i) {
        for (const int toPort : {port, tlsPort}) {
            quiet.push_back(std::make_unique<TcpClient>());
            ASSERT_TRUE(quiet.back()->connect(toPort));
        }
        quiet.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(quiet.back()->connect(port));
        ASSERT_TRUE(quiet.back()->send("GET /?extension=201&action=onInc"));
    }
    const std::unique_ptr<TcpClient> client = monitor();
    for (int number = 1; number <= 20; ++number) {
        SCOPED_TRACE(number);
        ASSERT_EQ(report("201", number), httpOkReply);
        EXPECT_EQ(client->readLine(replyWait).value_or("(none)"), deliveredLine("201", number));
    }
}

// Sixteen phones report at once, each one report after another on connections of their own, which
// the system spreads over the accept loops: the client sees each phone's events in its order.
TEST_F(Intake, EachPhonesEventsReachAClientInTheOrderThePhoneSentThem) {
    start();
    const std::unique_ptr<TcpClient> client = monitor();
    constexpr int reportsPerPhone = 50;
    std::vector<std::thread> phones;
    std::vector<std::string> failures(extensions.size());
    for (std::size_t at = 0; at < extensions.size(); ++at)
        phones.emplace_back([&, at] {
            for (int number = 1; number <= reportsPerPhone && failures[at].empty(); ++number)
                if (const std::string answer = report(extensions[at], number); answer != httpOkReply)
                    failures[at] = "report " + std::to_string(number) + " got " + answer;
        });
    for (std::thread& phone : phones) phone.join();
    for (const std::string& failure : failures) ASSERT_EQ(failure, "");

    std::map<std::string, int> last;
    for (std::size_t line = 0; line < extensions.size() * reportsPerPhone; ++line) {
        const std::optional<std::string> event = client->readLine(replyWait);
        ASSERT_TRUE(event) << "after " << line << " lines";
        std::istringstream words(*event);
        std::string name, extension, kind, local;
        int number = 0;
        words >> name >> extension >> kind >> local >> number;
        ASSERT_EQ(*event, deliveredLine(extension, number));
        EXPECT_EQ(number, last[extension] + 1) << "phone " << extension;
        last[extension] = number;
    }
    for (const std::string& extension : extensions) EXPECT_EQ(last[extension], reportsPerPhone) << extension;
}

// A report over the TLS port is answered there and reaches a client of the plain port.
TEST_F(Intake, ReportOverTheTlsPortIsAnsweredAndDelivered) {
    const int tlsPort = freeTcpPort();
    start("serverTlsPort=" + std::to_string(tlsPort) + "\nserverTlsCertificateFile=" +
          TestPki::shared().serverCertificate + "\nserverTlsKeyFile=" + TestPki::shared().serverKey + "\n");
    ASSERT_TRUE(eventually([&] { return TcpClient().connect(tlsPort); }, replyWait));
    const std::unique_ptr<TcpClient> client = monitor();
    TlsClientOptions tls;
    tls.caFile = TestPki::shared().caCertificate;
    for (int number = 1; number <= 5; ++number) {
        SCOPED_TRACE(number);
        EXPECT_EQ(report("202", number, &tls, tlsPort), httpOkReply);
        EXPECT_EQ(client->readLine(replyWait).value_or("(none)"), deliveredLine("202", number));
    }
}

// Each accept loop has a socket of its own on the port, shared with the others: a second server
// on that port must still find it taken, and the first goes on.
TEST_F(Intake, ASecondServerOnThePortFindsItTaken) {
    start();
    ServerFixture second;
    second.writeConfig("providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
                       "\nproviderProtocol=HTTP\nproviderUsername=user\nserverPort=" + std::to_string(port) + "\n");
    second.startNoWait();
    EXPECT_TRUE(second.waitForOutput("Server cannot listen on port " + std::to_string(port), replyWait))
        << second.output();
    second.stop();
    const std::unique_ptr<TcpClient> client = monitor();
    for (int number = 1; number <= 2 * manyConnections(); ++number) {
        ASSERT_EQ(report("203", number), httpOkReply) << number;
        ASSERT_EQ(client->readLine(replyWait).value_or("(none)"), deliveredLine("203", number)) << number;
    }
}

// Phones report as fast as they can, and the server is stopped at once after the last answer:
// every report's line is in the log, each phone's in its order, before the stop's own line.
TEST_F(Intake, EveryLineOfABurstIsInTheLogAfterAStop) {
    start();
    constexpr int reportsPerPhone = 200;
    std::vector<std::thread> phones;
    for (const std::string& extension : extensions)
        phones.emplace_back([&, extension] {
            for (int number = 1; number <= reportsPerPhone; ++number) report(extension, number);
        });
    for (std::thread& phone : phones) phone.join();
    stoppedHere = true;
    ASSERT_EQ(::kill(server.processId(), SIGTERM), 0);
    EXPECT_EQ(server.waitExit(replyWait), 128 + SIGTERM);

    std::map<std::string, int> last;
    bool stopped = false;
    std::istringstream log(server.log());
    for (std::string line; std::getline(log, line);) {
        if (line.find("[INFO] Server stopping.") != std::string::npos) stopped = true;
        const std::size_t at = line.find("]Delivered ");
        if (at == std::string::npos || line.find(" sent to client(s).") == std::string::npos) continue;
        EXPECT_FALSE(stopped) << "after the stop: " << line;
        std::istringstream words(line.substr(at + 1));
        std::string name, extension, kind, local;
        int number = 0;
        words >> name >> extension >> kind >> local >> number;
        EXPECT_EQ(number, last[extension] + 1) << line;
        last[extension] = number;
    }
    EXPECT_TRUE(stopped);
    for (const std::string& extension : extensions) EXPECT_EQ(last[extension], reportsPerPhone) << extension;
}

} // namespace

} // namespace telvina
