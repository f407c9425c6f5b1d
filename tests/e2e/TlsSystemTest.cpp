// The plug-in in fmhost over TLS to the real server, whose TLS port requires client certificates
// and whose plain port serves only the simulated phone: a dial that the phone confirms, and every
// way the TLS session can fail, with nothing sent in the clear.
#include "FmhostProcess.h"
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "TcpRelay.h"
#include "TestPki.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace std::chrono_literals;

namespace telvina::test {
namespace {

class TlsSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(phone.port(), 0) << "simulator did not start";
        std::filesystem::create_directories(server.dir() + "pki");
        pki = std::make_unique<TestPki>(server.dir() + "pki");
        const std::string definition = exampleDefinition(phone.portText(), 5);
        ASSERT_FALSE(definition.empty()) << "examples/phonesim.json no longer uses port 8201";
        server.writeFile("phonesim.json", definition);
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
            "\nproviderProtocol=HTTP\nproviderUsername=crm\n"
            "serverIpAddress=127.0.0.1\nserverPort=" +
            std::to_string(port) + "\nserverTlsPort=" + std::to_string(tlsPort) +
            "\nserverTlsCertificateFile=" + pki->serverCertificate + "\nserverTlsKeyFile=" + pki->serverKey +
            "\nserverTlsClientCAFile=" + pki->caCertificate +
            "\nserverPlainStli=off\nphone 201@127.0.0.1 phonesim.json\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        ASSERT_TRUE(server.waitForLog("TLS port " + std::to_string(tlsPort) + " is set up", 5s)) << server.log();
        fmhost = std::make_unique<FmhostProcess>("Calls", "Outgoing call");
    }

    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        EXPECT_EQ(fmhost->finish(), 0) << fmhost->errorOutput();
        EXPECT_FALSE(holdsSanitizerReport(fmhost->errorOutput())) << fmhost->errorOutput();
        EXPECT_FALSE(holdsSanitizerReport(server.errorOutput())) << server.errorOutput();
    }

    std::string set(const std::string& option, const std::string& value) {
        return fmhost->calc("Phone_Set(" + literal(option) + "; " + literal(value) + ")");
    }
    // TLS on, with the CA file and, when given, the client's certificate and key.
    void useTls(const std::string& caFile, const std::string& certificate = "", const std::string& key = "") {
        ASSERT_EQ(set("serverTls", "On"), "\"on\"");
        ASSERT_EQ(set("serverTlsCAFile", caFile), literal(caFile));
        ASSERT_EQ(set("serverTlsCertificateFile", certificate), literal(certificate));
        ASSERT_EQ(set("serverTlsKeyFile", key), literal(key));
    }
    std::string connect(const std::string& host = "127.0.0.1") {
        return fmhost->calc("Phone_Connect(" + literal(host) + "; " + std::to_string(tlsPort) + ")");
    }
    // The connection failed with the TLS error number and reason, and nothing reached a session.
    void expectTlsFailure(const std::string& result, const std::string& reason) {
        EXPECT_EQ(result, "2460");
        EXPECT_EQ(fmhost->calc("Phone_Get(\"lastErrorMessage\")"), literal(reason));
        EXPECT_EQ(fmhost->calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"");
        EXPECT_EQ(server.log().find("[INCOMING]"), std::string::npos) << server.log();
    }

    std::unique_ptr<TestPki> pki;
    PhoneSim phone{{"--extension", "201"}};
    ServerFixture server;
    const int port = freeTcpPort();
    const int tlsPort = freeTcpPort();
    std::unique_ptr<FmhostProcess> fmhost;
};

TEST_F(TlsSystem, DialOverTlsReachesThePhoneAndReturnsZeroOnceItConfirms) {
    useTls(pki->caCertificate, pki->clientCertificate, pki->clientKey);
    ASSERT_EQ(connect(), "0") << server.log();
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverStatus\")"), "\"connected\"");
    EXPECT_EQ(fmhost->calc("Phone_SetScriptEvent(\"201\"; \"onCalling\"; \"Outgoing call\")"), "0");
    EXPECT_EQ(fmhost->calc("Phone_Dial(\"201\"; \"555\")"), "0");
    EXPECT_TRUE(phone.waitForLine("request GET /api/dial?number=555", 5s));
    EXPECT_EQ(fmhost->scriptsWithin(1), (std::vector<std::string>{"Calls::Outgoing call \"201\\r555\\r201\""}));
    EXPECT_TRUE(server.waitForLog("[INFO] TLS client certificate /O=Telvina Tests/CN=telvina-client", 5s));
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverTls\")"), "\"on\"");
    EXPECT_EQ(fmhost->calc("Phone_Disconnect"), "0") << "the goodbye is answered over TLS";
    EXPECT_TRUE(fmhost->waitForResult("Phone_Get(\"serverStatus\")", "\"disconnected\""));
}

// A connection through a relay that the test cuts and restores comes back over TLS by itself, with
// the same CA and client certificate: the server sees the client certificate again and a dial
// goes through.
TEST_F(TlsSystem, ReconnectAfterACutUsesTheSameTlsSettings) {
    TcpRelay relay(tlsPort);
    ASSERT_NE(relay.port(), 0);
    useTls(pki->caCertificate, pki->clientCertificate, pki->clientKey);
    ASSERT_EQ(fmhost->calc("Phone_Connect(\"127.0.0.1\"; " + relay.portText() + ")"), "0") << server.log();
    ASSERT_TRUE(server.waitForLog("[INFO] TLS client certificate /O=Telvina Tests/CN=telvina-client", 5s));

    relay.cut();
    ASSERT_TRUE(fmhost->waitForResult("Phone_Get(\"serverStatus\")", "\"disconnected\""));
    ASSERT_TRUE(relay.restore());
    ASSERT_TRUE(fmhost->waitForResult("Phone_Get(\"serverStatus\")", "\"connected\"", 40s));
    EXPECT_TRUE(eventually([&] { return countOf(server.log(), "[INFO] TLS client certificate") == 2; }, 5s))
        << server.log();
    EXPECT_EQ(fmhost->calc("Phone_Dial(\"201\"; \"555\")"), "0");
    EXPECT_TRUE(phone.waitForLine("request GET /api/dial?number=555", 5s));
}

TEST_F(TlsSystem, UntrustedServerCertificateFailsBeforeAnythingIsSent) {
    useTls(pki->untrustedCaCertificate, pki->clientCertificate, pki->clientKey);
    expectTlsFailure(connect(), "TLS: server certificate not trusted");
}

TEST_F(TlsSystem, CertificateForAnotherAddressFails) {
    useTls(pki->caCertificate, pki->clientCertificate, pki->clientKey);
    // The same server, reached at an address that its certificate does not name.
    expectTlsFailure(connect("127.0.0.2"), "TLS: server certificate does not match the server's name or address");
}

TEST_F(TlsSystem, MissingOrForeignClientCertificateIsRefusedByTheServer) {
    useTls(pki->caCertificate);
    expectTlsFailure(connect(), "TLS: client certificate refused by the server");
    EXPECT_TRUE(server.waitForLog("[WARNING] TLS handshake failed: ", 5s));

    useTls(pki->caCertificate, pki->untrustedServerCertificate, pki->untrustedServerKey);
    expectTlsFailure(connect(), "TLS: client certificate refused by the server");
}

TEST_F(TlsSystem, UnreadableClientKeyFailsWithoutConnecting) {
    useTls(pki->caCertificate, pki->clientCertificate, pki->mismatchedClientKey);
    expectTlsFailure(connect(), "TLS: client certificate or key could not be read");
}

// The goodbye is answered and the server then closes; the plug-in must not report the session
// ended before it is, nor find it open afterwards (run under ThreadSanitizer as well).
TEST_F(TlsSystem, EveryDisconnectEndsTheSession) {
    useTls(pki->caCertificate, pki->clientCertificate, pki->clientKey);
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(connect(), "0") << "round " << round << server.log();
        ASSERT_EQ(fmhost->calc("Phone_SetScriptEvent(\"201\"; \"onCalling\"; \"Outgoing call\")"), "0");
        EXPECT_EQ(fmhost->calc("Phone_Disconnect"), "0") << "round " << round;
        EXPECT_EQ(fmhost->calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"") << "round " << round;
        EXPECT_EQ(fmhost->calc("Phone_Disconnect"), "0") << "round " << round;
    }
}

// A plug-in without TLS on the TLS port is told, in plain text, that it must use TLS.
TEST_F(TlsSystem, PlainPluginOnTheTlsPortIsToldToUseTls) {
    EXPECT_EQ(connect(), "2437");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"lastErrorMessage\")"), "\"the server refuses plain connections: use TLS\"");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"");
    EXPECT_TRUE(server.waitForLog("[WARNING] Plain STLI line on the TLS port refused; connection closed.", 5s));
    EXPECT_EQ(server.log().find("[WARNING] TLS handshake failed"), std::string::npos) << server.log();
}

TEST_F(TlsSystem, PlainPluginIsRefusedOnThePlainPortAndTlsValuesAreChecked) {
    EXPECT_EQ(fmhost->calc("Phone_Connect(\"127.0.0.1\"; " + std::to_string(port) + ")"), "2437");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"lastErrorMessage\")"), "\"the server refuses plain connections: use TLS\"");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"");
    EXPECT_TRUE(server.waitForLog("STLI line on the plain port refused", 5s));
    EXPECT_EQ(set("serverTls", "yes"), "! -50");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverTls\")"), "\"off\"");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"SERVERTLSCAFILE\")"), "\"\"");
}

// A server whose allow-list leaves this machine's address out closes the connection without a
// word, on either port: the plug-in says that, not that a handshake failed or a socket is closed.
TEST(TlsAllowList, RefusedAddressIsNamedAsTheCause) {
    ServerFixture server;
    std::filesystem::create_directories(server.dir() + "pki");
    TestPki pki(server.dir() + "pki");
    const int port = freeTcpPort(), tlsPort = freeTcpPort();
    server.writeConfig("providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
                       "\nproviderProtocol=HTTP\nproviderUsername=crm\nserverAllowedClients=127.0.0.2\nserverPort=" +
                       std::to_string(port) + "\nserverTlsPort=" + std::to_string(tlsPort) +
                       "\nserverTlsCertificateFile=" + pki.serverCertificate + "\nserverTlsKeyFile=" + pki.serverKey +
                       "\n");
    ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    ASSERT_TRUE(server.waitForLog("TLS port " + std::to_string(tlsPort) + " is set up", 5s)) << server.log();
    FmhostProcess fmhost("Calls", "");

    EXPECT_EQ(fmhost.calc("Phone_Connect(\"127.0.0.1\"; " + std::to_string(port) + ")"), "-3256");
    EXPECT_EQ(fmhost.calc("Phone_Get(\"lastErrorMessage\")"),
              "\"the server closed the connection without answering the hello (is this address allowed to connect?)\"");

    EXPECT_EQ(fmhost.calc("Phone_Set(\"serverTls\"; \"on\")"), "\"on\"");
    EXPECT_EQ(fmhost.calc("Phone_Set(\"serverTlsCAFile\"; " + literal(pki.caCertificate) + ")"),
              literal(pki.caCertificate));
    EXPECT_EQ(fmhost.calc("Phone_Connect(\"127.0.0.1\"; " + std::to_string(tlsPort) + ")"), "2460");
    EXPECT_EQ(fmhost.calc("Phone_Get(\"lastErrorMessage\")"),
              "\"the server closed the connection before the TLS handshake (is this address allowed to connect?)\"");
    EXPECT_EQ(fmhost.calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"");
    EXPECT_TRUE(server.waitForLog("refused: not in serverAllowedClients.", 5s)) << server.log();
    EXPECT_EQ(fmhost.finish(), 0) << fmhost.errorOutput();
    EXPECT_FALSE(holdsSanitizerReport(fmhost.errorOutput())) << fmhost.errorOutput();
}

} // namespace
} // namespace telvina::test
