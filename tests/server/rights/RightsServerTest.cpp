// Who may do what on the real server: serverClientRights with certificate and address rules, the
// desk-phone simulator to show what reaches a phone, a local HTTP provider to show what reaches it,
// the audit lines in the log and the refusals on /metrics. Clients bind to addresses of the
// loopback network (127.0.0.2, 127.0.0.9) so that address rules can tell them apart.
#include "LocalHttpServer.h"
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "TestPki.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto replyWait = 10s;
// A watcher pass after a save, with room for a slow (sanitizer) build.
constexpr auto reloadWait = 20s;

const TestPki& sharedPki() { return TestPki::shared(); }

std::string rawCommand(const std::string& method, const std::string& resource, const std::string& body = "") {
    std::string command = R"({"method":")" + method + R"(","resource":")" + resource + R"(")";
    if (!body.empty()) command += R"(,"body":")" + body + R"(")";
    return command + "}";
}

class RightsServer : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
    }

    // Phones 201 and 305, each played by its own simulator; the provider is the local HTTP server.
    std::string config(const std::string& options) const {
        return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + provider.portText() +
               "\nproviderProtocol=HTTP\nproviderUsername=user\nserverIpAddress=127.0.0.1\nserverPort=" +
               std::to_string(port) + "\n" + options +
               "phone 201@127.0.0.1 sim201.json\nphone 305@127.0.0.1 sim305.json\n";
    }
    void start(const std::string& options, const std::string& rights) {
        server.writeFile("sim201.json", simulatorDefinition(sim201.port(), 10));
        server.writeFile("sim305.json", simulatorDefinition(sim305.port(), 10));
        if (!rights.empty()) server.writeFile("rights.txt", rights);
        server.writeConfig(config(options));
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    }
    std::string tlsOptions() const {
        const TestPki& pki = sharedPki();
        return "serverTlsPort=" + std::to_string(tlsPort) + "\nserverTlsCertificateFile=" + pki.serverCertificate +
               "\nserverTlsKeyFile=" + pki.serverKey + "\nserverTlsClientCAFile=" + pki.caCertificate + "\n";
    }
    bool connectWithCertificate(TcpClient& client) {
        TlsClientOptions options;
        options.caFile = sharedPki().caCertificate;
        options.certificateFile = sharedPki().clientCertificate;
        options.keyFile = sharedPki().clientKey;
        return eventually([&] { return client.connect(tlsPort) && client.startTls(options); }, replyWait);
    }

    // The reply to line, past any event lines that come first.
    static std::string request(TcpClient& client, const std::string& line) {
        if (!client.send(line + "\r\n")) return "(send failed)";
        for (;;) {
            std::optional<std::string> got = client.readLine(replyWait);
            if (!got) return "(no reply)";
            if (got->starts_with("error_ind")) return *got;
        }
    }
    static std::string connectFrom(TcpClient& client, int toPort, const std::string& source) {
        return client.connect(toPort, source) ? request(client, "STLI") : "(no connection)";
    }
    // The requests that commands sent to the phone; the server's own phone check is none.
    static std::size_t phoneRequests(PhoneSim& sim) {
        std::size_t commands = 0;
        for (const std::string& line : sim.lines())
            if (line.rfind("request ", 0) == 0 && line.rfind("request GET /api/status", 0) != 0) ++commands;
        return commands;
    }

    // True when the metrics page shows count refusals by rights.
    bool refusalsCounted(int count) {
        return metricsPageShows(
            port, "telvina_commands_refused_total{reason=\"rights\"} " + std::to_string(count) + "\n", replyWait);
    }
    // True when line is answered with answer within a watcher pass or so.
    static bool answeredAfterReload(TcpClient& client, const std::string& line, const std::string& answer) {
        return eventually([&] { return request(client, line) == answer; }, reloadWait);
    }
    bool audited(const std::string& line, std::size_t times = 1) {
        return eventually([&] { return countOf(server.log(), line) == times; }, replyWait);
    }

    PhoneSim sim201{{"--extension", "201"}};
    PhoneSim sim305{{"--extension", "305"}};
    LocalHttpServer provider;
    ServerFixture server;
    int port = freeTcpPort();
    int tlsPort = freeTcpPort();
};

TEST_F(RightsServer, CertificateClientWorksInsideItsRangeAndIsRefusedOutsideWithNothingSentToThePhone) {
    start(tlsOptions() + "serverClientRights=rights.txt\n",
          "# the reception database\n"
          "cert:telvina-client: monitor=200-299 control=200-299 raw=none\n"
          "any: monitor=none\n");
    TcpClient client;
    ASSERT_TRUE(connectWithCertificate(client));
    EXPECT_EQ(request(client, "STLI"), helloReply);
    EXPECT_EQ(request(client, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    EXPECT_EQ(request(client, "MakeCall 201 555"), "error_ind SUCCESS MakeCall\r\n");
    EXPECT_TRUE(sim201.waitForLineWhere([](const std::string& line) { return line.find("555") != std::string::npos; }));

    EXPECT_EQ(request(client, "MonitorStart 305"), "error_ind NOTALLOWED MonitorStart\r\n");
    // Resuming and the snapshot tell what the phone does: they need the monitor right too.
    for (const char* line : {"MonitorResume 305 0", "SnapshotDevice 305", "MakeCall 305 555", "AnswerCall 305",
                             "ClearConnection 305", "HoldCall 305", "RetrieveCall 305", "TransferCall 305 201"}) {
        const std::string command = std::string(line).substr(0, std::string(line).find(' '));
        EXPECT_EQ(request(client, line), "error_ind NOTALLOWED " + command + "\r\n") << line;
    }
    EXPECT_EQ(request(client, "ClearConnection 201"), "error_ind SUCCESS ClearConnection\r\n");
    EXPECT_EQ(phoneRequests(sim305), 0u) << "a refused command reaches no phone";
    EXPECT_TRUE(refusalsCounted(9));

    // The same client without its certificate, on the plain port, is matched by any.
    TcpClient plain;
    ASSERT_EQ(connectFrom(plain, port, "127.0.0.2"), helloReply);
    EXPECT_EQ(request(plain, "MonitorStart 201"), "error_ind NOTALLOWED MonitorStart\r\n");

    EXPECT_TRUE(audited("Audit: client 127.0.0.1 as cert:telvina-client, MakeCall 201: SUCCESS"));
    EXPECT_TRUE(audited("Audit: client 127.0.0.1 as cert:telvina-client, ClearConnection 201: SUCCESS"));
    EXPECT_TRUE(audited("[WARNING] Audit: client 127.0.0.1 as cert:telvina-client, HoldCall 305: NOTALLOWED"));
    EXPECT_TRUE(audited("[WARNING] Audit: client 127.0.0.2 as any, MonitorStart 201: NOTALLOWED"));
}

TEST_F(RightsServer, RawRequestReachesTheProviderOnlyByMethodAndPrefix) {
    start("serverClientRights=rights.txt\n",
          "address:127.0.0.2: monitor=201 control=201 raw=GET:/restapi/v1.0/account/~/extension\n"
          "address:loopback: monitor=* control=* raw=*\n");
    TcpClient client;
    ASSERT_EQ(connectFrom(client, port, "127.0.0.2"), helloReply);
    EXPECT_EQ(request(client, rawCommand("GET", "/restapi/v1.0/account/~/extension/201", "secret-body-text")),
              "error_ind SUCCESS RawCommand\r\n");
    ASSERT_TRUE(provider.waitForRequests(1, replyWait));
    EXPECT_EQ(provider.requests()[0].target(), "/restapi/v1.0/account/~/extension/201");

    const struct {
        const char* method;
        const char* resource;
    } outside[] = {
        {"DELETE", "/restapi/v1.0/account/~/extension/201"},
        {"get", "/restapi/v1.0/account/~/extension/201"},
        {"GET", "/restapi/v1.0/account/~/call-log"},
        {"GET", "/restapi/v1.0/account/~/extension/../../~/call-log"},
        {"GET", "/restapi/v1.0/account/~/extension/%2E%2e/x"},
        {"GET", "/restapi/v1.0/account/~/extension%2f..%2fx"},
    };
    for (const auto& command : outside)
        EXPECT_EQ(request(client, rawCommand(command.method, command.resource)), "error_ind NOTALLOWED RawCommand\r\n")
            << command.method << " " << command.resource;
    EXPECT_EQ(request(client, "STLI"), helloReply);
    EXPECT_EQ(provider.requestCount(), 1u) << "a refused raw request never reaches the provider";
    EXPECT_TRUE(refusalsCounted(6));

    EXPECT_TRUE(audited(
        "[INFO] Audit: client 127.0.0.2 as address:127.0.0.2, RawCommand GET /restapi/v1.0/account/~/extension/201: "
        "SUCCESS, HTTP 200"));
    EXPECT_TRUE(
        audited("[WARNING] Audit: client 127.0.0.2 as address:127.0.0.2, RawCommand DELETE "
                "/restapi/v1.0/account/~/extension/201: NOTALLOWED"));
    EXPECT_EQ(server.log().find("secret-body-text"), std::string::npos) << "a raw command's body is never logged";

    // The loopback rule below lets another client send what this one may not.
    TcpClient local;
    ASSERT_EQ(connectFrom(local, port, "127.0.0.1"), helloReply);
    provider.queueResponse(LocalHttpServer::response(503, "Service Unavailable"));
    EXPECT_EQ(request(local, rawCommand("DELETE", "/restapi/v1.0/account/~/extension/201?token=abc")),
              "error_ind ERROR RawCommand\r\n");
    EXPECT_TRUE(
        audited("Audit: client 127.0.0.1 as address:loopback, RawCommand DELETE "
                "/restapi/v1.0/account/~/extension/201?(query not logged): ERROR, HTTP 503"));
}

TEST_F(RightsServer, ClientWithoutARuleHasNoRights) {
    start("serverClientRights=rights.txt\n", "address:127.0.0.2: monitor=* control=* raw=*\n");
    TcpClient stranger;
    ASSERT_EQ(connectFrom(stranger, port, "127.0.0.9"), helloReply);
    EXPECT_EQ(request(stranger, "MonitorStart 201"), "error_ind NOTALLOWED MonitorStart\r\n");
    EXPECT_EQ(request(stranger, "MakeCall 201 555"), "error_ind NOTALLOWED MakeCall\r\n");
    EXPECT_EQ(request(stranger, rawCommand("GET", "/x")), "error_ind NOTALLOWED RawCommand\r\n");
    EXPECT_EQ(request(stranger, "MonitorStop 201"), "error_ind NODEVICE MonitorStop\r\n")
        << "stopping touches only the client's own monitoring";
    EXPECT_EQ(phoneRequests(sim201), 0u);
    EXPECT_EQ(provider.requestCount(), 0u);
    EXPECT_TRUE(audited("[WARNING] Audit: client 127.0.0.9 as no rule, MakeCall 201: NOTALLOWED"));

    TcpClient known;
    ASSERT_EQ(connectFrom(known, port, "127.0.0.2"), helloReply);
    EXPECT_EQ(request(known, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
}

TEST_F(RightsServer, BadFileOnReloadKeepsTheRunningRights) {
    const std::string good = "address:127.0.0.2: monitor=201\n";
    start("serverClientRights=rights.txt\n", good);
    TcpClient client;
    ASSERT_EQ(connectFrom(client, port, "127.0.0.2"), helloReply);
    EXPECT_EQ(request(client, "MonitorStart 305"), "error_ind NOTALLOWED MonitorStart\r\n");

    server.writeFile("rights.txt",
                     "# widened, with a slip\naddress:127.0.0.2: monitor=*\naddress:127.0.0.0/33: raw=*\n");
    ASSERT_TRUE(server.waitForOutput("Rights file " + server.dir() + "rights.txt: line 3: ", reloadWait))
        << server.output();
    EXPECT_TRUE(server.waitForLog("[ERROR] Rights file " + server.dir() + "rights.txt: line 3: ", replyWait));
    EXPECT_TRUE(server.waitForLog("rejected: the rights in force stay until it is fixed.", replyWait));
    EXPECT_EQ(request(client, "MonitorStart 305"), "error_ind NOTALLOWED MonitorStart\r\n");
    EXPECT_EQ(request(client, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");

    // The fixed file applies although the configuration did not change.
    server.writeFile("rights.txt", "address:127.0.0.2: monitor=*\n");
    EXPECT_TRUE(answeredAfterReload(client, "MonitorStart 305", "error_ind SUCCESS MonitorStart\r\n"));
}

// A phone's report of an incoming call on extension, sent as the phone (from 127.0.0.1); true once
// the server has answered it, which it does after writing the event lines.
bool reportIncomingCall(int port, const std::string& extension) {
    TcpClient phone;
    return phone.connect(port, "127.0.0.1") &&
           phone.send("GET /?extension=" + extension + "&action=onIncomingCall&local=" + extension +
                      "&remote=555 HTTP/1.1\r\n\r\n") &&
           phone.readUntilClosed(replyWait) == httpOkReply;
}

TEST_F(RightsServer, NarrowedRightsStopTheEventsOfExtensionsNoLongerAllowed) {
    start("serverClientRights=rights.txt\n", "address:127.0.0.2: monitor=*\n");
    TcpClient client;
    ASSERT_EQ(connectFrom(client, port, "127.0.0.2"), helloReply);
    ASSERT_EQ(request(client, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    ASSERT_EQ(request(client, "MonitorStart 305"), "error_ind SUCCESS MonitorStart\r\n");
    ASSERT_TRUE(reportIncomingCall(port, "201"));
    ASSERT_EQ(client.readLine(replyWait), "Delivered 201 newCall 201 555 201 \"\"\r\n");

    server.writeFile("rights.txt", "address:127.0.0.2: monitor=305\n");
    ASSERT_TRUE(answeredAfterReload(client, "MonitorStart 201", "error_ind NOTALLOWED MonitorStart\r\n"));
    ASSERT_TRUE(reportIncomingCall(port, "201"));
    ASSERT_TRUE(reportIncomingCall(port, "305"));
    EXPECT_EQ(client.readLine(replyWait), "Delivered 305 newCall 305 555 305 \"\"\r\n")
        << "no event line of 201 comes first";
}

TEST_F(RightsServer, BadFileAtStartUpLeavesEveryClientWithoutRightsUntilFixed) {
    start("serverClientRights=rights.txt\n", "address:loopback: monitor=* control=300-200\n");
    EXPECT_TRUE(server.waitForOutput("rights.txt rejected: no client has any right until it is fixed.", replyWait))
        << server.output();
    EXPECT_NE(server.output().find("rights.txt: line 1: "), std::string::npos) << server.output();
    TcpClient client;
    ASSERT_EQ(connectFrom(client, port, "127.0.0.1"), helloReply);
    EXPECT_EQ(request(client, "MonitorStart 201"), "error_ind NOTALLOWED MonitorStart\r\n");

    server.writeFile("rights.txt", "address:loopback: monitor=* control=*\n");
    EXPECT_TRUE(answeredAfterReload(client, "MonitorStart 201", "error_ind SUCCESS MonitorStart\r\n"));
}

TEST_F(RightsServer, WithoutTheOptionEveryClientKeepsEveryRight) {
    start("", "");
    TcpClient client;
    ASSERT_EQ(connectFrom(client, port, "127.0.0.9"), helloReply);
    EXPECT_EQ(request(client, "MonitorStart 305"), "error_ind SUCCESS MonitorStart\r\n");
    EXPECT_EQ(request(client, "MakeCall 305 555"), "error_ind SUCCESS MakeCall\r\n");
    EXPECT_EQ(request(client, rawCommand("DELETE", "/account/~/extension/201")), "error_ind SUCCESS RawCommand\r\n");
    EXPECT_TRUE(provider.waitForRequests(1, replyWait));
    EXPECT_TRUE(audited("Audit: client 127.0.0.9 as every client (no serverClientRights), MakeCall 305: SUCCESS"));
    EXPECT_TRUE(
        audited("Audit: client 127.0.0.9 as every client (no serverClientRights), RawCommand DELETE "
                "/account/~/extension/201: SUCCESS, HTTP 200"));
    EXPECT_TRUE(refusalsCounted(0));
}

} // namespace

} // namespace telvina
