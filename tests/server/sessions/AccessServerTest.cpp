// Who may use the real server: the allow-list by the client's source address (the loopback network
// has many addresses, so clients bind to 127.0.0.2 or 127.0.4.3), a phone outside the list, the
// per-address cap, the TLS port with and without client certificates, and serverPlainStli.
#include "ChildProcess.h"
#include "PortBlocker.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "TestPki.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using telvina::test::ChildProcess;
using telvina::test::countOf;
using telvina::test::eventually;
using telvina::test::ServerFixture;
using telvina::test::TcpClient;
using telvina::test::TestPki;
using telvina::test::TlsClientOptions;

namespace {

constexpr auto replyWait = 5s;
// Long enough for a watcher pass after a save, with room for a slow (sanitizer) build.
constexpr auto reloadWait = 15s;
const std::string& hello = telvina::test::helloReply;
const std::string& httpOk = telvina::test::httpOkReply;
const std::string refusedNote = " refused: not in serverAllowedClients.";

std::string textOf(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

const TestPki& sharedPki() { return TestPki::shared(); }

class AccessServer : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
    }

    // The provider is a closed loopback port; options and phone entries follow the fixed lines.
    std::string config(const std::string& options, const std::string& phones = "") const {
        return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" +
               std::to_string(telvina::test::freeTcpPort()) +
               "\nproviderProtocol=HTTP\nproviderUsername=user\n"
               "serverPort=" +
               std::to_string(port) + "\n" + options + phones;
    }
    void start(const std::string& options, const std::string& phones = "") {
        server.writeConfig(config(options, phones));
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    }
    std::string tlsOptions(const std::string& clientCA = "") const {
        const TestPki& pki = sharedPki();
        std::string text = "serverTlsPort=" + std::to_string(tlsPort) +
                           "\nserverTlsCertificateFile=" + pki.serverCertificate +
                           "\nserverTlsKeyFile=" + pki.serverKey + "\n";
        if (!clientCA.empty()) text += "serverTlsClientCAFile=" + clientCA + "\n";
        return text;
    }
    // The TLS options with the certificate and key of the server folder's server.pem and server.key,
    // which start as the certificate for the loopback names.
    std::string tlsOptionsInFolder() {
        server.writeFile("server.pem", textOf(sharedPki().serverCertificate));
        server.writeFile("server.key", textOf(sharedPki().serverKey));
        return "serverTlsPort=" + std::to_string(tlsPort) +
               "\nserverTlsCertificateFile=server.pem\nserverTlsKeyFile=server.key\n";
    }
    // Replaces server.pem and server.key with the certificate for other.invalid.
    void renewCertificate() { server.writeFile("server.pem", textOf(sharedPki().otherNameCertificate)); }
    void renewKey() { server.writeFile("server.key", textOf(sharedPki().otherNameKey)); }
    bool waitForTlsPort() {
        return eventually([&] { return TcpClient().connect(tlsPort); }, replyWait);
    }

    // True when a client from source gets the hello on the plain port.
    static bool greeted(TcpClient& client, int toPort, const std::string& source) {
        return client.connect(toPort, source) && client.send("STLI\r\n") && client.readLine(replyWait) == hello;
    }
    // True when the server closes a connection from source without answering anything.
    static bool refused(int toPort, const std::string& source) {
        TcpClient client;
        if (!client.connect(toPort, source)) return true;
        client.send("STLI\r\n");
        return client.readUntilClosed(replyWait).empty();
    }
    static TlsClientOptions trusting() {
        TlsClientOptions options;
        options.caFile = sharedPki().caCertificate;
        return options;
    }
    // Trusts the CA and needs a certificate for name.
    static TlsClientOptions expecting(const std::string& name) {
        TlsClientOptions options = trusting();
        options.host = name;
        return options;
    }
    bool presents(const std::string& name) {
        TcpClient client;
        return greetedOverTls(client, expecting(name));
    }
    static TlsClientOptions withClientCertificate() {
        TlsClientOptions options = trusting();
        options.certificateFile = sharedPki().clientCertificate;
        options.keyFile = sharedPki().clientKey;
        return options;
    }
    // True when a TLS client with options gets the hello on the TLS port.
    bool greetedOverTls(TcpClient& client, const TlsClientOptions& options, const std::string& source = "") {
        std::string error;
        if (!client.connect(tlsPort, source) || !client.startTls(options, &error)) return false;
        return client.send("STLI\r\n") && client.readLine(replyWait) == hello;
    }

    // The exit status of `TelvinaServer --status`, with what it printed in output.
    int status(std::string& output) {
        output.clear();
        std::mutex outputMutex;
        ChildProcess command({server.dir() + "TelvinaServer", "--status"}, [&](const std::string& line) {
            std::lock_guard<std::mutex> hold(outputMutex);
            output += line + "\n";
        });
        return command.finish(20s);
    }

    // True when the metrics page, read from 127.0.0.1, shows the refusals of reason.
    bool refusalsCounted(const std::string& reason, int count) {
        return telvina::test::metricsPageShows(
            port, "telvina_connections_refused_total{reason=\"" + reason + "\"} " + std::to_string(count) + "\n",
            replyWait);
    }

    ServerFixture server;
    int port = telvina::test::freeTcpPort();
    int tlsPort = telvina::test::freeTcpPort();
};

TEST_F(AccessServer, AllowedSourceIsServedOthersAreClosedAndLoggedOncePerMinute) {
    start("serverAllowedClients=127.0.0.2, 127.0.1.0/24\n");
    TcpClient allowed, inRange;
    EXPECT_TRUE(greeted(allowed, port, "127.0.0.2"));
    EXPECT_TRUE(greeted(inRange, port, "127.0.1.255"));
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_TRUE(refused(port, "127.0.4.3"));
    EXPECT_TRUE(refused(port, "127.0.2.0")); // just past the range
    ASSERT_TRUE(server.waitForLog("Connection from 127.0.2.0" + refusedNote, replyWait));
    EXPECT_EQ(countOf(server.log(), "[WARNING] Connection from 127.0.4.3" + refusedNote), 1u) << server.log();
    EXPECT_EQ(server.log().find("[INCOMING][INFO] STLI]"), std::string::npos);
    EXPECT_EQ(countOf(server.log(), "[INCOMING][INFO] STLI"), 2u) << "nothing of a refused client is read";
}

TEST_F(AccessServer, DefaultListServesLoopback) {
    start("");
    TcpClient client;
    EXPECT_TRUE(greeted(client, port, "127.0.4.3"));
}

TEST_F(AccessServer, BadEntriesAreNamedAndWithoutValidEntryOnlyLoopbackIsAllowed) {
    start("serverAllowedClients=10.0.0.0/33, nonsense\n");
    ASSERT_TRUE(server.waitForOutput("only loopback clients are allowed", replyWait)) << server.output();
    EXPECT_NE(server.output().find("Option serverAllowedClients: \"10.0.0.0/33\" is not an address"),
              std::string::npos);
    EXPECT_NE(server.output().find("\"nonsense\""), std::string::npos);
    TcpClient client;
    EXPECT_TRUE(greeted(client, port, "127.0.4.3"));
}

// 127.0.0.3/31 would silently widen to 127.0.0.2 as well, and a stray /0 to everyone: both are
// named as mistakes and allow nothing.
TEST_F(AccessServer, RangeWithHostBitsAndZeroPrefixAreRefusedAsMistakes) {
    start("serverAllowedClients=127.0.0.1, 127.0.0.3/31, 127.0.0.9/0\n");
    ASSERT_TRUE(server.waitForOutput("\"127.0.0.9/0\" is not an address", replyWait)) << server.output();
    EXPECT_NE(server.output().find("\"127.0.0.3/31\" is not an address"), std::string::npos);
    TcpClient allowed;
    EXPECT_TRUE(greeted(allowed, port, "127.0.0.1"));
    EXPECT_TRUE(refused(port, "127.0.0.2"));
    EXPECT_TRUE(refused(port, "127.0.4.3"));
}

TEST_F(AccessServer, ReloadThatNarrowsTheListDisconnectsClientsNoLongerAllowed) {
    start("serverAllowedClients=loopback\n");
    TcpClient staying, leaving;
    ASSERT_TRUE(greeted(staying, port, "127.0.4.3"));
    ASSERT_TRUE(greeted(leaving, port, "127.0.0.2"));

    server.writeConfig(config("serverAllowedClients=127.0.4.3, 127.0.0.1\n"));
    EXPECT_TRUE(leaving.waitClosed(reloadWait)) << server.log();
    EXPECT_TRUE(server.waitForLog("[WARNING] Client disconnected: no longer in serverAllowedClients.", replyWait));
    EXPECT_TRUE(staying.send("STLI\r\n"));
    EXPECT_EQ(staying.readLine(replyWait), hello);
    EXPECT_TRUE(refused(port, "127.0.0.2"));
}

// A phone's address is let in although the list does not name it, and its report reaches the
// client that monitors its extension; another address outside the list is not.
TEST_F(AccessServer, PhoneOutsideTheListStillReports) {
    server.writeFile("fake.json",
                     R"({"port": ")" + std::to_string(telvina::test::freeTcpPort()) + R"(", "protocol": "HTTP"})");
    start("serverAllowedClients=127.0.0.2\n", "phone 201@127.0.0.5 fake.json\n");
    TcpClient client;
    ASSERT_TRUE(greeted(client, port, "127.0.0.2"));
    ASSERT_TRUE(client.send("MonitorStart 201\r\n"));
    ASSERT_EQ(client.readLine(replyWait), "error_ind SUCCESS MonitorStart\r\n");

    const std::string report = "GET /?extension=201&action=onIncomingCall&local=201&remote=555 HTTP/1.1\r\n\r\n";
    EXPECT_TRUE(refused(port, "127.0.0.6"));
    TcpClient phone;
    ASSERT_TRUE(phone.connect(port, "127.0.0.5"));
    ASSERT_TRUE(phone.send(report));
    EXPECT_EQ(phone.readUntilClosed(replyWait), httpOk);
    EXPECT_EQ(client.readLine(replyWait), "Delivered 201 newCall 201 555 201 \"\"\r\n");
}

// A phone's address outside the list may report and nothing else: STLI (on either port) and the
// metrics page get what an outsider gets, zero bytes; once the list names the address as well, it
// is a client like any other, until a reload takes it off the list again.
struct st_PhoneAddressCase {
    const char* allowed;
    bool clientToo;
};

class PhoneAddress : public AccessServer, public ::testing::WithParamInterface<st_PhoneAddressCase> {};

TEST_P(PhoneAddress, ReportsAndUsesStliOnlyWhenTheListNamesItToo) {
    const st_PhoneAddressCase& each = GetParam();
    server.writeFile("fake.json",
                     R"({"port": ")" + std::to_string(telvina::test::freeTcpPort()) + R"(", "protocol": "HTTP"})");
    const std::string phones = "phone 201@127.0.0.3 fake.json\n";
    start(tlsOptions() + "serverAllowedClients=" + each.allowed + "\n", phones);
    ASSERT_TRUE(waitForTlsPort());
    TcpClient phone;
    ASSERT_TRUE(phone.connect(port, "127.0.0.3"));
    ASSERT_TRUE(phone.send("GET /?extension=201&action=onHangUp&local=201&remote=555 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(phone.readUntilClosed(replyWait), httpOk);

    TcpClient client;
    EXPECT_EQ(greeted(client, port, "127.0.0.3"), each.clientToo);
    TcpClient secure;
    EXPECT_EQ(greetedOverTls(secure, trusting(), "127.0.0.3"), each.clientToo);
    TcpClient reader;
    ASSERT_TRUE(reader.connect(port, "127.0.0.3"));
    ASSERT_TRUE(reader.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string page = reader.readUntilClosed(replyWait);
    if (each.clientToo) {
        EXPECT_NE(page.find("telvina_connections_refused_total"), std::string::npos) << page;
        server.writeConfig(config(tlsOptions() + "serverAllowedClients=127.0.0.1\n", phones));
        EXPECT_TRUE(client.waitClosed(reloadWait));
        EXPECT_TRUE(secure.waitClosed(replyWait));
        EXPECT_TRUE(
            server.waitForLog("[Address: 127.0.0.3][WARNING] Client disconnected: no longer in "
                              "serverAllowedClients; a phone's address may only send notifications.",
                              replyWait))
            << server.log();
        return;
    }
    EXPECT_EQ(page, "");
    EXPECT_TRUE(refusalsCounted("not_allowed", 3));
    EXPECT_TRUE(
        server.waitForLog("[WARNING] STLI or /metrics from 127.0.0.3 refused: not in serverAllowedClients; "
                          "a phone's address may only send notifications.",
                          replyWait))
        << server.log();
}

INSTANTIATE_TEST_SUITE_P(AccessServer, PhoneAddress,
                         ::testing::Values(st_PhoneAddressCase{"127.0.0.1", false},
                                           st_PhoneAddressCase{"127.0.0.1, 127.0.0.3", true}));

TEST_F(AccessServer, CapRefusesTheNextConnectionUntilOneHasClosed) {
    start("serverMaxClientsPerAddress=2\n");
    TcpClient first, second, other;
    ASSERT_TRUE(greeted(first, port, "127.0.0.2"));
    ASSERT_TRUE(greeted(second, port, "127.0.0.2"));
    EXPECT_TRUE(refused(port, "127.0.0.2"));
    EXPECT_TRUE(server.waitForLog(
        "[WARNING] Connection from 127.0.0.2 refused: 2 connections from this address are open", replyWait));
    EXPECT_TRUE(greeted(other, port, "127.0.4.3")) << "the cap counts per address";
    EXPECT_TRUE(refusalsCounted("too_many_from_address", 1));

    first.close();
    TcpClient again;
    EXPECT_TRUE(eventually([&] { return greeted(again, port, "127.0.0.2"); }, replyWait));
}

TEST_F(AccessServer, TlsPortServesStliAndPhonesAndRefusesPlainText) {
    start(tlsOptions());
    ASSERT_TRUE(waitForTlsPort()) << server.output() << server.log();
    TcpClient client;
    ASSERT_TRUE(greetedOverTls(client, trusting(), "127.0.4.3"));
    ASSERT_TRUE(client.send("MonitorStop 201\r\n"));
    EXPECT_EQ(client.readLine(replyWait), "error_ind NODEVICE MonitorStop\r\n");

    TcpClient phone;
    ASSERT_TRUE(phone.connect(tlsPort));
    ASSERT_TRUE(phone.startTls(trusting()));
    ASSERT_TRUE(phone.send("GET /?extension=201&action=onHangUp HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(phone.readUntilClosed(replyWait), httpOk);

    // Plain STLI is told why it is closed, in one plain line; plain HTTP is dropped as before.
    TcpClient plain;
    ASSERT_TRUE(plain.connect(tlsPort, "127.0.0.2"));
    ASSERT_TRUE(plain.send("STLI\r\n"));
    EXPECT_EQ(plain.readUntilClosed(replyWait), "error_ind LINKOUTOFSERVICE STLI\r\n");
    EXPECT_TRUE(server.waitForLog("[Address: 127.0.0.2][WARNING] Plain STLI line on the TLS port refused", replyWait))
        << server.log();
    TcpClient plainPhone;
    ASSERT_TRUE(plainPhone.connect(tlsPort, "127.0.0.3"));
    ASSERT_TRUE(plainPhone.send("GET /?extension=201&action=onHangUp HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(plainPhone.readUntilClosed(replyWait), "");
    EXPECT_TRUE(server.waitForLog("[Address: 127.0.0.3][WARNING] TLS handshake failed: ", replyWait)) << server.log();
    EXPECT_TRUE(greeted(plain, port, "127.0.0.2")) << "the plain port is served as before";
}

TEST_F(AccessServer, TlsPortIsUnderTheAllowList) {
    start(tlsOptions() + "serverAllowedClients=127.0.0.1\n");
    ASSERT_TRUE(waitForTlsPort());
    TcpClient client;
    ASSERT_TRUE(client.connect(tlsPort, "127.0.0.2"));
    EXPECT_FALSE(client.startTls(trusting()));
    EXPECT_TRUE(server.waitForLog("Connection from 127.0.0.2" + refusedNote, replyWait));
}

TEST_F(AccessServer, ClientCaRequiresACertificateItSigned) {
    start(tlsOptions(sharedPki().caCertificate));
    ASSERT_TRUE(waitForTlsPort());
    TcpClient withCertificate;
    ASSERT_TRUE(greetedOverTls(withCertificate, withClientCertificate()));
    EXPECT_TRUE(server.waitForLog("[INFO] TLS client certificate /O=Telvina Tests/CN=telvina-client", replyWait))
        << server.log();

    TcpClient without;
    EXPECT_FALSE(greetedOverTls(without, trusting()));
    EXPECT_TRUE(server.waitForLog(
        "[WARNING] TLS handshake failed: error:0A0000C7:SSL routines::peer did not return a certificate", replyWait))
        << server.log();

    // A certificate of an authority the port does not know.
    TlsClientOptions foreign = trusting();
    foreign.certificateFile = sharedPki().untrustedServerCertificate;
    foreign.keyFile = sharedPki().untrustedServerKey;
    TcpClient wrong;
    EXPECT_FALSE(greetedOverTls(wrong, foreign));
    EXPECT_TRUE(server.waitForLog("(certificate: unable to get local issuer certificate)", replyWait)) << server.log();
}

TEST_F(AccessServer, PlainStliOffLeavesThePlainPortToPhones) {
    start(tlsOptions() + "serverPlainStli=off\n");
    ASSERT_TRUE(waitForTlsPort());
    TcpClient plain;
    ASSERT_TRUE(plain.connect(port));
    ASSERT_TRUE(plain.send("STLI\r\n"));
    EXPECT_EQ(plain.readUntilClosed(replyWait), "error_ind LINKOUTOFSERVICE STLI\r\n") << "told why, then closed";
    EXPECT_TRUE(server.waitForLog("STLI line on the plain port refused: serverPlainStli is off", replyWait));
    ASSERT_TRUE(plain.connect(port));
    ASSERT_TRUE(plain.send("{\"method\":\"GET\"}\r\n"));
    EXPECT_EQ(plain.readUntilClosed(replyWait), "error_ind LINKOUTOFSERVICE STLI\r\n") << "a raw command is STLI too";
    EXPECT_TRUE(refusalsCounted("plain_stli_off", 2));

    TcpClient phone;
    ASSERT_TRUE(phone.connect(port));
    ASSERT_TRUE(phone.send("GET /?extension=201&action=onHangUp HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(phone.readUntilClosed(replyWait), httpOk);

    TcpClient secure;
    EXPECT_TRUE(greetedOverTls(secure, trusting()));
}

TEST_F(AccessServer, SwitchingPlainStliOffDisconnectsThePlainPortsStliClients) {
    start(tlsOptions());
    ASSERT_TRUE(waitForTlsPort());
    TcpClient plain, secure;
    ASSERT_TRUE(greeted(plain, port, "127.0.0.2"));
    ASSERT_TRUE(greetedOverTls(secure, trusting()));
    server.writeConfig(config(tlsOptions() + "serverPlainStli=off\n"));
    EXPECT_TRUE(plain.waitClosed(reloadWait));
    EXPECT_TRUE(
        server.waitForLog("[Address: 127.0.0.2][WARNING] Client disconnected: serverPlainStli is off.", replyWait));
    EXPECT_TRUE(secure.send("STLI\r\n"));
    EXPECT_EQ(secure.readLine(replyWait), hello);
}

TEST_F(AccessServer, UnreadableTlsFilesLeaveOnlyThePlainPort) {
    start("serverTlsPort=" + std::to_string(tlsPort) + "\nserverTlsCertificateFile=" + sharedPki().serverCertificate +
          "\nserverTlsKeyFile=" + sharedPki().mismatchedClientKey + "\n");
    ASSERT_TRUE(server.waitForOutput("TLS port not set up: the key in ", replyWait)) << server.output();
    EXPECT_TRUE(server.waitForLog("[ERROR] TLS port not set up: the key in ", replyWait));
    EXPECT_FALSE(TcpClient().connect(tlsPort));
    TcpClient client;
    EXPECT_TRUE(greeted(client, port, "127.0.0.2"));
}

TEST_F(AccessServer, ReloadReopensTheTlsPortWithNewOptions) {
    start("serverTlsPort=" + std::to_string(tlsPort) +
          "\nserverTlsCertificateFile=missing.pem\nserverTlsKeyFile=" + sharedPki().serverKey + "\n");
    ASSERT_TRUE(server.waitForOutput("TLS port not set up: cannot read the certificate file ", replyWait));
    server.writeConfig(config(tlsOptions()));
    ASSERT_TRUE(eventually([&] { return TcpClient().connect(tlsPort); }, reloadWait)) << server.log();
    TcpClient client;
    EXPECT_TRUE(greetedOverTls(client, trusting()));

    const int oldPort = tlsPort;
    tlsPort = telvina::test::freeTcpPort();
    server.writeConfig(config(tlsOptions()));
    ASSERT_TRUE(eventually([&] { return TcpClient().connect(tlsPort); }, reloadWait)) << server.log();
    // The new port listens before the old one closes.
    EXPECT_TRUE(eventually([&] { return !TcpClient().connect(oldPort); }, replyWait));
    TcpClient second;
    EXPECT_TRUE(greetedOverTls(second, trusting()));
    EXPECT_TRUE(client.send("STLI\r\n"));
    EXPECT_EQ(client.readLine(replyWait), hello) << "sessions of the old port go on";
}

// A reload whose TLS files do not load or match, or whose TLS port is taken, keeps the running
// TLS port with its certificate and its sessions, and says why.
TEST_F(AccessServer, ReloadThatCannotServeTheNewTlsOptionsKeepsTheRunningPort) {
    start(tlsOptions());
    ASSERT_TRUE(waitForTlsPort());
    TcpClient session;
    ASSERT_TRUE(greetedOverTls(session, trusting()));
    const int takenPort = telvina::test::freeTcpPort();
    cPortBlocker blocker(takenPort);
    ASSERT_TRUE(blocker.holds());
    server.writeFile("not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
    const TestPki& pki = sharedPki();
    const std::string port = "serverTlsPort=" + std::to_string(tlsPort) + "\n";
    struct st_Case {
        const char* name;
        std::string options;
        std::string reason;
    };
    const st_Case cases[] = {
        {"missing certificate", port + "serverTlsCertificateFile=missing.pem\nserverTlsKeyFile=" + pki.serverKey,
         "cannot read the certificate file "},
        {"unreadable key",
         port + "serverTlsCertificateFile=" + pki.serverCertificate + "\nserverTlsKeyFile=not-a-key.pem",
         "cannot read the key file "},
        {"key of another certificate",
         port + "serverTlsCertificateFile=" + pki.serverCertificate + "\nserverTlsKeyFile=" + pki.mismatchedClientKey,
         "does not belong to the certificate"},
        {"taken port",
         "serverTlsPort=" + std::to_string(takenPort) + "\nserverTlsCertificateFile=" + pki.serverCertificate +
             "\nserverTlsKeyFile=" + pki.serverKey,
         "cannot listen on port " + std::to_string(takenPort) + " (Address already in use)."},
    };
    const std::string kept = " TLS port " + std::to_string(tlsPort) + " goes on with the files it has.";
    size_t reported = 0;
    for (const st_Case& change : cases) {
        SCOPED_TRACE(change.name);
        server.writeConfig(config(change.options + "\n"));
        ASSERT_TRUE(eventually([&] { return countOf(server.log(), kept) > reported; }, reloadWait)) << server.log();
        ++reported;
        const std::string log = server.log();
        const std::string line = log.substr(log.rfind("[ERROR] TLS port not set up: "));
        EXPECT_NE(line.find(change.reason), std::string::npos) << line;
        EXPECT_TRUE(server.waitForOutput(line.substr(8, line.find('\n') - 8), replyWait)) << server.output();
        EXPECT_TRUE(presents("127.0.0.1"));
        EXPECT_TRUE(session.send("STLI\r\n"));
        EXPECT_EQ(session.readLine(replyWait), hello);
    }
}

// A renewed certificate and key, copied over the old files one after the other, reach new
// connections without an edit of the configuration; sessions already on the port go on.
TEST_F(AccessServer, RenewedCertificateOnDiskIsPresentedToNewConnections) {
    start(tlsOptionsInFolder());
    ASSERT_TRUE(waitForTlsPort());
    TcpClient session;
    ASSERT_TRUE(greetedOverTls(session, expecting("127.0.0.1")));

    renewCertificate();
    renewKey();

    EXPECT_TRUE(eventually([&] { return presents("other.invalid"); }, reloadWait)) << server.log();
    EXPECT_FALSE(presents("127.0.0.1"));
    EXPECT_TRUE(server.waitForLog("presents the certificate of " + server.dir() + "server.pem", replyWait))
        << server.log();
    EXPECT_TRUE(session.send("STLI\r\n"));
    EXPECT_EQ(session.readLine(replyWait), hello);
    EXPECT_EQ(server.log().find("[ERROR] TLS port"), std::string::npos) << server.log();
}

// A certificate whose key has not come yet is tried again quietly, named once when it still does
// not match after some passes, and taken when its key arrives; the old pair serves meanwhile.
TEST_F(AccessServer, CertificateWithoutItsKeyIsNamedOnceAndTakenWhenTheKeyFollows) {
    start(tlsOptionsInFolder());
    ASSERT_TRUE(waitForTlsPort());

    renewCertificate();

    const std::string mismatch = "does not belong to the certificate";
    ASSERT_TRUE(server.waitForLog(mismatch, 3 * reloadWait)) << server.log();
    EXPECT_TRUE(presents("127.0.0.1"));
    renewKey();
    EXPECT_TRUE(eventually([&] { return presents("other.invalid"); }, reloadWait)) << server.log();
    EXPECT_EQ(countOf(server.log(), mismatch), 1u) << server.log();
}

// Waits for one 30-second retry of the TLS port.
TEST_F(AccessServer, TlsPortTakenAtStartUpIsRetriedUntilItIsFree) {
    auto blocker = std::make_unique<cPortBlocker>(tlsPort);
    ASSERT_TRUE(blocker->holds());
    start(tlsOptions());
    const std::string message = "Server cannot listen on TLS port " + std::to_string(tlsPort) +
                                " (Address already in use); retry in 30 seconds.";
    ASSERT_TRUE(server.waitForOutput(message + "\n", replyWait)) << server.output();
    EXPECT_TRUE(server.waitForLog("[ERROR] " + message, replyWait)) << server.log();

    const std::string missing = "TLS port " + std::to_string(tlsPort) + ": does not listen";
    std::string output;
    EXPECT_EQ(status(output), 1);
    EXPECT_NE(output.find(missing), std::string::npos) << output;

    blocker.reset();
    TcpClient client;
    EXPECT_TRUE(eventually([&] { return greetedOverTls(client, trusting()); }, 45s)) << server.log();
    EXPECT_EQ(status(output), 0) << output;
    EXPECT_EQ(output.find(missing), std::string::npos) << output;
}

} // namespace

// An IPv6 client meets the allow-list as an IPv4 one does: loopback covers ::1, IPv6 entries match
// it and IPv4 entries do not. An IPv4 client of the socket that takes both families counts, and is
// logged, as IPv4.
struct st_FamilyCase {
    const char* name;
    const char* allowed;
    const char* source;
    bool served;
};

class AllowedFamily : public AccessServer, public ::testing::WithParamInterface<st_FamilyCase> {};

TEST_P(AllowedFamily, PeerIsMatchedInItsOwnFamily) {
    const st_FamilyCase& each = GetParam();
    const std::string source = each.source;
    start("serverAllowedClients=" + std::string(each.allowed) + "\n");
    if (each.served) {
        TcpClient client;
        EXPECT_TRUE(greeted(client, port, source));
        EXPECT_TRUE(server.waitForLog("[Address: " + source + "][INCOMING][INFO] STLI", replyWait)) << server.log();
    } else {
        EXPECT_TRUE(refused(port, source));
        EXPECT_TRUE(
            server.waitForLog("[Address: " + source + "][WARNING] Connection from " + source + refusedNote, replyWait))
            << server.log();
    }
    EXPECT_EQ(server.log().find("::ffff:"), std::string::npos) << server.log();
}

INSTANTIATE_TEST_SUITE_P(AccessServer, AllowedFamily,
                         ::testing::Values(st_FamilyCase{"LoopbackCoversIpv6", "loopback", "::1", true},
                                           st_FamilyCase{"Ipv6Address", "127.0.0.1, ::1", "::1", true},
                                           st_FamilyCase{"Ipv6Range", "127.0.0.1, ::/127", "::1", true},
                                           st_FamilyCase{"Ipv6OutsideTheList", "127.0.0.0/8, fd00::/8", "::1", false},
                                           st_FamilyCase{"MappedPeerIsIpv4", "127.0.0.2", "127.0.0.2", true},
                                           st_FamilyCase{"Ipv4OutsideTheList", "::1", "127.0.0.2", false}),
                         [](const ::testing::TestParamInfo<st_FamilyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(AccessServer, CapCountsIpv6PeersByTheirAddress) {
    start("serverMaxClientsPerAddress=1\n");
    TcpClient first, other;
    ASSERT_TRUE(greeted(first, port, "::1"));
    EXPECT_TRUE(refused(port, "::1"));
    EXPECT_TRUE(server.waitForLog("[WARNING] Connection from ::1 refused: 1 connections from this address are open",
                                  replyWait));
    EXPECT_TRUE(greeted(other, port, "127.0.0.2"));
    first.close();
    TcpClient again;
    EXPECT_TRUE(eventually([&] { return greeted(again, port, "::1"); }, replyWait));
}

// serverListenAddress names where both ports listen; on other addresses nothing answers at all,
// and --status asks the server where it listens.
struct st_ListenCase {
    const char* name;
    const char* listen;
    const char* answering; // a client's source address that reaches the server
    const char* silent;    // one that does not
    const char* statusAt;  // where --status finds the server
};

class ListenAddress : public AccessServer, public ::testing::WithParamInterface<st_ListenCase> {};

TEST_P(ListenAddress, OnlyTheListedAddressesAnswer) {
    const st_ListenCase& each = GetParam();
    server.writeConfig(config(tlsOptions() + "serverListenAddress=" + each.listen + "\n"));
    ASSERT_TRUE(server.start(port, each.answering)) << server.output() << server.errorOutput();
    TcpClient plain, secure;
    EXPECT_TRUE(greeted(plain, port, each.answering));
    EXPECT_TRUE(eventually([&] { return greetedOverTls(secure, expecting("localhost"), each.answering); }, replyWait))
        << server.log();
    EXPECT_FALSE(TcpClient().connect(port, each.silent));
    EXPECT_FALSE(TcpClient().connect(tlsPort, each.silent));
    std::string output;
    EXPECT_EQ(status(output), 0) << output;
    EXPECT_NE(output.find(std::string("answers on ") + each.statusAt + ":" + std::to_string(port)), std::string::npos)
        << output;
}

INSTANTIATE_TEST_SUITE_P(AccessServer, ListenAddress,
                         ::testing::Values(st_ListenCase{"Ipv6Only", "::1", "::1", "127.0.0.1", "[::1]"},
                                           st_ListenCase{"Ipv4Only", "127.0.0.1", "127.0.0.1", "::1", "127.0.0.1"},
                                           st_ListenCase{"NoValidEntry", "localhost", "127.0.0.1", "::1", "127.0.0.1"},
                                           st_ListenCase{"EveryIpv6AddressOnly", "::", "::1", "127.0.0.1", "[::1]"}),
                         [](const ::testing::TestParamInfo<st_ListenCase>& info) {
                             return std::string(info.param.name);
                         });

// A reload that changes serverListenAddress is applied like a new port: the new addresses listen,
// the old ones close, every client is disconnected. Every address (a socket for both families) and
// ::1 cannot listen on one port at once, so that change closes the old socket first.
TEST_F(AccessServer, ReloadMovesBothPortsToTheNewAddresses) {
    const std::string tls = tlsOptions();
    server.writeConfig(config(tls + "serverListenAddress=127.0.0.1\n"));
    ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    ASSERT_TRUE(waitForTlsPort());
    TcpClient before;
    ASSERT_TRUE(greeted(before, port, "127.0.0.1"));
    const auto answers = [&](const std::string& source) {
        TcpClient plain, secure;
        return greeted(plain, port, source) && greetedOverTls(secure, expecting("localhost"), source);
    };

    server.writeConfig(config(tls + "serverListenAddress=::1\n"));
    EXPECT_TRUE(before.waitClosed(reloadWait)) << server.log();
    EXPECT_TRUE(eventually([&] { return answers("::1"); }, reloadWait)) << server.log();
    EXPECT_TRUE(eventually([&] { return !TcpClient().connect(port) && !TcpClient().connect(tlsPort); }, replyWait));

    server.writeConfig(config(tls));
    EXPECT_TRUE(eventually([&] { return answers("127.0.0.1") && answers("::1"); }, reloadWait)) << server.log();
    EXPECT_EQ(countOf(server.log(), "Server restart"), 2u) << server.log();
    EXPECT_EQ(server.log().find("cannot listen"), std::string::npos) << server.log();
}

bool nonlocalBindAllowed() { return textOf("/proc/sys/net/ipv4/ip_nonlocal_bind").rfind("0", 0) != 0; }

// An address of no interface of this machine cannot listen: a reload to it is refused like a taken
// port (the running addresses and their clients stay); at start-up it is named with the system's
// reason and tried again, and a corrected list listens at the next reload. Entries that are no
// address are named and left out.
TEST_F(AccessServer, ListenAddressThatCannotListen) {
    if (nonlocalBindAllowed()) GTEST_SKIP() << "this machine lets a socket bind any address";
    const std::string reason = " (192.0.2.1: Cannot assign requested address)";
    start("serverListenAddress=127.0.0.1\n");
    TcpClient client;
    ASSERT_TRUE(greeted(client, port, "127.0.0.1"));
    server.writeConfig(config("serverListenAddress=127.0.0.1, 192.0.2.1\n"));
    const std::string refusal = "Server cannot listen on port " + std::to_string(port) + reason +
                                "; it keeps listening on port " + std::to_string(port) + " and keeps its clients.";
    EXPECT_TRUE(server.waitForLog("[ERROR] " + refusal, reloadWait)) << server.log();
    EXPECT_TRUE(client.send("STLI\r\n"));
    EXPECT_EQ(client.readLine(replyWait), hello);
    server.stop();

    server.writeConfig(config("serverListenAddress=[::1], 300.1.1.1, 192.0.2.1\n"));
    server.startNoWait();
    const std::string retry =
        "Server cannot listen on port " + std::to_string(port) + reason + "; retry in 30 seconds.";
    ASSERT_TRUE(server.waitForOutput(retry + "\n", replyWait)) << server.output();
    for (const char* bad : {"[::1]", "300.1.1.1"})
        EXPECT_NE(server.output().find("Option serverListenAddress: \"" + std::string(bad) +
                                       "\" is not an IPv4 or IPv6 address (written without brackets); ignored"),
                  std::string::npos)
            << server.output();
    server.writeConfig(config("serverListenAddress=::1\n"));
    TcpClient corrected;
    EXPECT_TRUE(eventually([&] { return greeted(corrected, port, "::1"); }, reloadWait)) << server.log();
}

} // namespace telvina
