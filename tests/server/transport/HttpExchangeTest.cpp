// Outgoing connections against loopback peers: plain HTTP, verified TLS, the client-certificate
// mode, refused and silent peers.
#include "LoopbackSocket.h"
#include "TransportTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace telvina {

using namespace telvina::test;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

namespace {

// Drives cHttpExchange against peers on the loopback interface and judges it by three things: the
// result of connect, the text of its connection log, and what the peer counted. A test gets an
// unconnected object from open, may already find set-up errors in its log, then connects,
// exchanges this request and ends with clear and safe_end. The time limits are static state of
// cHttpExchange, so the fixture shortens them before each test and raises them again afterwards.
// Log texts are matched literally, the TLS library's own error strings included.
const std::string getRequest = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

class HttpExchangeTest : public testing::Test {
protected:
    // The tests with silent peers wait until these limits run out, so larger values here lengthen
    // them and can break their 10 s bounds.
    void SetUp() override { cHttpExchange::setTimeouts(2, 1); }
    // Runs after a failed ASSERT as well, so the short limits do not leak into other tests of the
    // same process.
    void TearDown() override { cHttpExchange::setTimeouts(10, 30); }

    // Only builds the object; connecting is left to the test, which can therefore read the log of
    // the set-up first. The defaults describe a client without a certificate of its own, so most
    // tests name just the peer, the protocol word and the trust file.
    static std::unique_ptr<cHttpExchange> open(const std::string& host, int port, const std::string& protocol,
                                               const std::string& trustFile, const std::string& trustPath = "",
                                               int32_t minVersion = 771, const std::string& clientKey = "",
                                               const std::string& clientCertificate = "") {
        st_TlsClientSettings tls(protocol);
        tls.verificationFile = trustFile;
        tls.verificationPath = trustPath;
        tls.minProtocolVersion = minVersion;
        tls.clientKeyFile = clientKey;
        tls.clientCertificateFile = clientCertificate;
        return std::make_unique<cHttpExchange>(host, std::to_string(port), tls);
    }
};

// A port on which nothing listens: bound once, then released.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still 0, which lets the system choose a free one; getsockname
    // then reads the choice back.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST_F(HttpExchangeTest, PlainHttpCarriesRequestAndResponseWithoutTls) {
    LocalHttpServer server;
    server.queueResponse(LocalHttpServer::response(200, "OK", "pong"));
    // The trust file is given although plain HTTP has no use for it: the log check at the end
    // shows that no TLS set-up takes place even so.
    auto connection = open("127.0.0.1", server.port(), "HTTP", sharedPki().caCertificate);

    ASSERT_TRUE(connection->connect()) << connection->getLog();
    EXPECT_GE(connection->getSocket(), 0);
    st_Exchange answer = exchange(*connection, getRequest);
    connection->clear();
    // The log is read after this call, so it has to outlive the end of the connection.
    connection->safe_end();

    EXPECT_EQ(answer.statusClass, 2);
    EXPECT_EQ(answer.body, "pong");
    ASSERT_EQ(server.requestCount(), 1u);
    // Compared byte for byte: the request must reach the peer with nothing added or rewritten.
    EXPECT_EQ(server.requests()[0].raw, getRequest);
    std::string log = connection->getLog();
    EXPECT_THAT(log, HasSubstr("[INFO] Connect (HTTP only).\n"));
    EXPECT_THAT(log, HasSubstr("[INFO] Connection established.\n"));
    EXPECT_THAT(log, HasSubstr("[INFO] Clearing data and ending.\n"));
    EXPECT_THAT(log, Not(HasSubstr("Library initialized")));
}

TEST_F(HttpExchangeTest, ConnectionLogEntriesCarryTimeAndProcess) {
    // A refused connection is enough here, since the entry under test is written before the
    // outcome is known.
    auto connection = open("127.0.0.1", closedPort(), "HTTP", "");
    EXPECT_FALSE(connection->connect());
    // Starts with the bracket that closes the time stamp, because the time itself cannot be
    // predicted; the process number can.
    std::string prefix = "][" + std::to_string(getpid()) + "][INFO] Connect (HTTP only).\n";
    EXPECT_THAT(connection->getLog(), HasSubstr(prefix));
    EXPECT_EQ(connection->getLog().front(), '[');
}

// One peer and the outcome expected of it. The certificate and key are pointers to members, so the
// table can be built without calling sharedPki(); the test applies them to the real object when it
// runs.
struct st_TlsCase {
    const char* name;
    const char* protocol;
    const char* host;
    std::string TestPki::*certificate;
    std::string TestPki::*key;
    bool trustDirectory; // trust the authority through its hashed folder instead of the file
    bool connects;
    const char* logText; // must appear in the connection log
};

class HttpExchangeTlsTest : public HttpExchangeTest, public testing::WithParamInterface<st_TlsCase> {};

TEST_P(HttpExchangeTlsTest, VerifiesThePeerDuringTheHandshake) {
    const st_TlsCase& c = GetParam();
    const TestPki& pki = sharedPki();
    LocalHttpServer server(tlsOptions(pki.*c.certificate, pki.*c.key));
    server.queueResponse(LocalHttpServer::response(200, "OK", "secret"));
    // Exactly one source of trust is set in each branch, so a success proves that this source was
    // used: with the directory, the file name stays empty.
    auto connection = c.trustDirectory ? open(c.host, server.port(), c.protocol, "", pki.caDirectory)
                                       : open(c.host, server.port(), c.protocol, pki.caCertificate);

    bool connected = connection->connect();
    EXPECT_EQ(connected, c.connects) << connection->getLog();
    EXPECT_THAT(connection->getLog(), HasSubstr(c.logText));
    if (connected) {
        st_Exchange answer = exchange(*connection, getRequest);
        EXPECT_EQ(answer.body, "secret");
    }
    // Called after a failed handshake too, so both calls must cope with a connection that never
    // came up.
    connection->clear();
    connection->safe_end();
    if (!connected) {
        // The peer was turned down during the handshake, before any HTTP data could reach it.
        EXPECT_EQ(server.requestCount(), 0u);
    }
}

// The rows vary three things: who issued the certificate, which name it carries, and how the
// protocol word is written. Lower-case "https" must check authority and name just as "HTTPS" does,
// hence its two failing rows beside the one that connects. The row with the library's reason
// repeats the one before it but pins the full OpenSSL text, so a different wording there breaks
// that row alone. The names become part of the test names and must be unique, with letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(
    Peers, HttpExchangeTlsTest,
    testing::Values(st_TlsCase{"TrustedByFile", "HTTPS", "127.0.0.1", &TestPki::serverCertificate, &TestPki::serverKey,
                               false, true, "[INFO] Handshake successful.\n"},
                    st_TlsCase{"TrustedByDirectoryAndName", "HTTPS", "localhost", &TestPki::serverCertificate,
                               &TestPki::serverKey, true, true, "[INFO] Certificate loaded.\n"},
                    st_TlsCase{"UntrustedAuthority", "HTTPS", "127.0.0.1", &TestPki::untrustedServerCertificate,
                               &TestPki::untrustedServerKey, false, false, "[ERROR] Handshake failed"},
                    st_TlsCase{"UntrustedAuthorityReportsLibraryReason", "HTTPS", "127.0.0.1",
                               &TestPki::untrustedServerCertificate, &TestPki::untrustedServerKey, false, false,
                               "[ERROR] Handshake failed: error:0A000086:SSL routines::certificate verify failed\n"},
                    st_TlsCase{"CertificateForAnotherName", "HTTPS", "127.0.0.1", &TestPki::otherNameCertificate,
                               &TestPki::otherNameKey, false, false, "[ERROR] Handshake failed"},
                    st_TlsCase{"NameCheckedForHostNamesToo", "HTTPS", "localhost", &TestPki::otherNameCertificate,
                               &TestPki::otherNameKey, false, false, "[ERROR] Handshake failed"},
                    st_TlsCase{"LowerCaseWordStillVerifiesAuthority", "https", "127.0.0.1",
                               &TestPki::untrustedServerCertificate, &TestPki::untrustedServerKey, false, false,
                               "[ERROR] Handshake failed"},
                    st_TlsCase{"LowerCaseWordStillVerifiesName", "https", "127.0.0.1", &TestPki::otherNameCertificate,
                               &TestPki::otherNameKey, false, false, "[ERROR] Handshake failed"},
                    st_TlsCase{"LowerCaseWordWithTrustedPeer", "https", "127.0.0.1", &TestPki::serverCertificate,
                               &TestPki::serverKey, false, true, "[INFO] Handshake successful.\n"}),
    [](const testing::TestParamInfo<st_TlsCase>& info) { return std::string(info.param.name); });

TEST_F(HttpExchangeTest, MinimumVersionTheLibraryRefusesWarnsAndStillConnects) {
    const TestPki& pki = sharedPki();
    LocalHttpServer server(tlsOptions(pki.serverCertificate, pki.serverKey));
    auto connection = open("127.0.0.1", server.port(), "HTTPS", pki.caCertificate, "", 2);

    // Looked for before connect, as the version is applied while the object is being built.
    EXPECT_THAT(connection->getLog(), HasSubstr("[WARNING] Couldn't set the minimum protocol version.\n"));
    ASSERT_TRUE(connection->connect()) << connection->getLog();
    // Nothing was queued, so this relies on the test server answering 2xx by default.
    EXPECT_EQ(exchange(*connection, getRequest).statusClass, 2);
}

TEST_F(HttpExchangeTest, MissingTrustFileRefusesToConnectUnverified) {
    const TestPki& pki = sharedPki();
    LocalHttpServer server(tlsOptions(pki.serverCertificate, pki.serverKey));
    // The folder exists and the file does not, so the failure is that of opening the file, as the
    // reason below spells out.
    auto connection = open("127.0.0.1", server.port(), "HTTPS", pki.folder + "/absent.pem");

    EXPECT_FALSE(connection->connect());
    std::string log = connection->getLog();
    // The library's reason stands on the line of the event it explains.
    EXPECT_THAT(log, HasSubstr("[ERROR] Coudn't get certificate: error:80000002:system library::No such file or "
                               "directory (calling fopen(" +
                               pki.folder + "/absent.pem, r))"));
    // This entry and the two after it follow from the unreadable file: the secure connection
    // cannot be set, no context exists, and connect gives up.
    EXPECT_THAT(log, HasSubstr("[ERROR] Couldn't set secure connection.\n"));
    EXPECT_THAT(log, HasSubstr("[ERROR] Context not set up.\n"));
    EXPECT_THAT(log, HasSubstr("[ERROR] Couldn't establish secure connection.\n"));
    // Connections are counted, not requests: the peer must not even see a TCP connection, let
    // alone an unverified handshake.
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(HttpExchangeTest, ClosedPortNamesHostAndPort) {
    // Both protocols fail at the TCP stage, before any handshake, and so must log the same text.
    // Even for plain HTTP the reason has the form of the TLS library's errors.
    for (const char* protocol : {"HTTP", "HTTPS"}) {
        int port = closedPort();
        auto connection = open("127.0.0.1", port, protocol, sharedPki().caCertificate);
        EXPECT_FALSE(connection->connect());
        EXPECT_THAT(connection->getLog(),
                    HasSubstr("[ERROR] Couldn't connect to 127.0.0.1 on port " + std::to_string(port) +
                              ": error:8000006F:system library::Connection refused (calling connect(127.0.0.1, " +
                              std::to_string(port) + "))"))
            << protocol;
        connection->safe_end();
    }
}

// The library would take an empty host for this machine; a request meant for a configured host,
// with its login, must not reach whatever listens there.
TEST_F(HttpExchangeTest, EmptyHostConnectsNowhere) {
    const TestPki& pki = sharedPki();
    // Both servers really listen on this machine, so a fallback to the local host would make
    // connect succeed and the test fail.
    LocalHttpServer plain;
    LocalHttpServer secure(tlsOptions(pki.serverCertificate, pki.serverKey));
    for (const auto& [protocol, port] : {std::pair{"HTTP", plain.port()}, std::pair{"HTTPS", secure.port()}}) {
        auto connection = open("", port, protocol, pki.caCertificate);
        EXPECT_FALSE(connection->connect()) << protocol;
        // The empty host leaves two spaces in the text, and the line ends right after the port,
        // with no library reason behind it.
        EXPECT_THAT(connection->getLog(),
                    HasSubstr("[ERROR] Couldn't connect to  on port " + std::to_string(port) + "\n"));
        connection->safe_end();
    }
}

// An IPv6 address is a host like any other: its colons must not be taken for the port's.
TEST_F(HttpExchangeTest, ConnectsToAnIpv6Address) {
    LoopbackListener listener(AF_INET6);
    // A machine without IPv6 skips the test instead of failing it.
    if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    for (const char* protocol : {"HTTP", "HTTPS"}) {
        auto connection = open("::1", listener.port(), protocol, sharedPki().caCertificate);
        connection->connect(); // the listener speaks no TLS: only the TCP connection counts here
        EXPECT_THAT(connection->getLog(), HasSubstr("[INFO] Connection established.\n")) << connection->getLog();
        connection->safe_end();
    }
}

TEST_F(HttpExchangeTest, SilentPeerEndsWithinTheTimeLimit) {
    const TestPki& pki = sharedPki();
    LocalHttpServer::Options tls = tlsOptions(pki.serverCertificate, pki.serverKey);
    tls.mode = LocalHttpServer::Mode::stall;
    LocalHttpServer stallingTls(tls);
    LocalHttpServer::Options plain;
    plain.mode = LocalHttpServer::Mode::stall;
    LocalHttpServer stallingPlain(plain);
    // Taken once for both peers: the limit at the end covers the two waits together.
    auto started = std::chrono::steady_clock::now();

    auto secure = open("127.0.0.1", stallingTls.port(), "HTTPS", pki.caCertificate);
    // With TLS the silence already shows in connect, because the handshake needs an answer from
    // the peer.
    EXPECT_FALSE(secure->connect());
    EXPECT_THAT(secure->getLog(), HasSubstr("[ERROR] Handshake failed"));

    auto unanswered = open("127.0.0.1", stallingPlain.port(), "HTTP", "");
    // Without TLS a TCP connection is all connect asks for, so it succeeds; the silence shows only
    // when the response is read.
    ASSERT_TRUE(unanswered->connect());
    st_Exchange answer = exchange(*unanswered, getRequest);
    EXPECT_TRUE(answer.sent);
    // The request went out but no status line came back, which is reported as -1 and not as some
    // HTTP class.
    EXPECT_EQ(answer.statusClass, -1);

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A listener whose queue of one pending connection is already taken, so that further connection
// attempts get no answer at all.
class FullListener {
public:
    FullListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listener = socket(AF_INET, SOCK_STREAM, 0);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // On Linux a backlog of 0 still leaves room for one completed connection. Nothing here
        // calls accept, so the place stays taken once the filler has it.
        listen(listener, 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        filler = socket(AF_INET, SOCK_STREAM, 0);
        // This blocking connect returns when the system has completed the handshake, so the queue
        // is full before the constructor ends.
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // Both sockets stay open for the object's whole life. Closing the listener earlier would turn
    // silence into a refusal, which is a different case.
    ~FullListener() {
        close(filler);
        close(listener);
    }
    int port = 0;

private:
    int listener = -1;
    int filler = -1;
};

TEST_F(HttpExchangeTest, UnansweredConnectEndsWithinTheTimeLimit) {
    FullListener full;
    auto started = std::chrono::steady_clock::now();
    auto connection = open("127.0.0.1", full.port, "HTTP", "");
    EXPECT_FALSE(connection->connect());
    // The line ends after the port: running out of time adds no library reason, unlike the refused
    // connection in ClosedPortNamesHostAndPort.
    EXPECT_THAT(connection->getLog(),
                HasSubstr("[ERROR] Couldn't connect to 127.0.0.1 on port " + std::to_string(full.port) + "\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The server log shows the whole port.
    EXPECT_THAT(cHttpExchange::trimmedLog(connection->getLog()), EndsWith(" on port " + std::to_string(full.port)));
}

TEST(ConnectionLogTrim, MakesOneLineOfTheEntriesAndDropsTheLastFullStopOnly) {
    // "a.\nb failed.\n" becomes "a. | b failed": entries are joined by " | ", and just the last
    // full stop goes. The time and process brackets are cut from each entry, while "[not a stamp]"
    // stays because it has another form. A log that is empty or holds nothing but a full stop
    // gives an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"a.\nb failed.\n", "a. | b failed"},
        {"[2021-12-31 09:05:00,007][811][INFO] Connect.\n[2021-12-31 09:05:00,010][811][ERROR] Refused.\n",
         "[INFO] Connect. | [ERROR] Refused"},
        {"[not a stamp]x\n", "[not a stamp]x"},
        {"on port 443\n", "on port 443"},
        {"done.\r\n", "done"},
        {"no end", "no end"},
        {".\n", ""},
        {"", ""},
    };
    for (const auto& [log, shown] : cases) EXPECT_EQ(cHttpExchange::trimmedLog(log), shown) << log;
}

// Runs each test against a server of its own that asks for a client certificate, so the request
// counts start at zero. The options come from a static function because they are needed to
// construct the server member, before the constructor's body queues the one response.
class ClientCertificateTest : public HttpExchangeTest {
protected:
    ClientCertificateTest() : server(requireClient()) {
        server.queueResponse(LocalHttpServer::response(200, "OK", "welcome"));
    }
    static LocalHttpServer::Options requireClient() {
        LocalHttpServer::Options options = tlsOptions(sharedPki().serverCertificate, sharedPki().serverKey);
        // Names the authority that client certificates are checked against; it is the same one
        // that the client trusts for the server.
        options.clientCaFile = sharedPki().caCertificate;
        return options;
    }
    std::unique_ptr<cHttpExchange> openWith(const std::string& key, const std::string& certificate,
                                            const std::string& trust) {
        // This protocol word selects the mode in which the client presents its key and
        // certificate; the other values match the defaults of open.
        return open("127.0.0.1", server.port(), "FMPlugin", trust, "", 771, key, certificate);
    }
    LocalHttpServer server;
};

TEST_F(ClientCertificateTest, MatchingKeyAndCertificateAreAccepted) {
    const TestPki& pki = sharedPki();
    auto connection = openWith(pki.clientKey, pki.clientCertificate, pki.caCertificate);
    ASSERT_TRUE(connection->connect()) << connection->getLog();
    EXPECT_EQ(exchange(*connection, getRequest).body, "welcome");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ClientCertificateTest, MismatchedKeyStopsSetUp) {
    const TestPki& pki = sharedPki();
    // Each file is readable by itself, but the key does not belong to the certificate. That shows
    // while the context is set up, so the errors are in the log before connect is called.
    auto connection = openWith(pki.mismatchedClientKey, pki.clientCertificate, pki.caCertificate);
    EXPECT_THAT(connection->getLog(), HasSubstr("[ERROR] Error setting up SSL_CTX"));
    EXPECT_THAT(connection->getLog(), HasSubstr("[ERROR] Context not set up.\n"));
    EXPECT_FALSE(connection->connect());
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ClientCertificateTest, UnreadableKeyStopsSetUp) {
    const TestPki& pki = sharedPki();
    // The certificate file stands in the place of the key: it can be opened but holds no private
    // key, so the error comes from decoding and not from a missing file.
    auto connection = openWith(pki.clientCertificate, pki.clientCertificate, pki.caCertificate);
    EXPECT_THAT(
        connection->getLog(),
        HasSubstr("[ERROR] Couldn't load certificate into EVP_PKEY: error:1E08010C:DECODER routines::unsupported"));
    EXPECT_FALSE(connection->connect());
}

TEST_F(ClientCertificateTest, PeerIsStillVerified) {
    const TestPki& pki = sharedPki();
    // The client's own pair is valid here and only the trust file differs, so the failure can come
    // only from checking the server. Presenting a certificate must not replace that check.
    auto connection = openWith(pki.clientKey, pki.clientCertificate, pki.untrustedCaCertificate);
    EXPECT_FALSE(connection->connect());
    EXPECT_THAT(connection->getLog(), HasSubstr("[ERROR] Handshake failed"));
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace

} // namespace telvina
