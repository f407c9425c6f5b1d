// Response classification, the ping verdict and the provider's log.
#include "LoopbackSocket.h"
#include "TransportTestSupport.h"

#include "Log.h"
#include "SocketAddress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace telvina {

using namespace telvina::test;
using testing::HasSubstr;

namespace {

// Checks how a provider's answer becomes a status class and a text, when a ping counts as ok, and
// how a provider logs and connects. getPostBody reads a stream and returns the hundreds digit of
// the status code. Its text is the body itself for a 2xx, a fixed sentence for other classes, and
// an error text with -1 when there is no usable status line. It runs on memory streams first, then
// over real connections made by cHttpExchange to a LocalHttpServer.
std::string repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// A file that cannot be opened gives empty text, so a log written to the wrong place shows up as a
// substring that is not found.
std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Classification of responses read from a memory stream that ends where the text ends.
class GetPostBodyTest : public testing::Test {
protected:
    int32_t classify(const std::string& response, std::string& body) {
        // The stream reads the caller's string in place without copying it, so response must
        // outlive the stream.
        BIO* stream = BIO_new_mem_buf(response.data(), static_cast<int>(response.size()));
        int32_t statusClass = provider.getPostBody(stream, body);
        // The stream is still the caller's: intact, and fully consumed for a 2xx.
        if (statusClass == 2) {
            EXPECT_EQ(BIO_eof(stream), 1);
        }
        // getPostBody leaves the stream open, so it is freed here, after the check that still
        // needs it.
        BIO_free(stream);
        return statusClass;
    }
    std::string logText() { return readText(logFileNameFor(logPath, std::chrono::system_clock::now())); }

    // The order of these three members matters: the path is built from the folder, and the
    // provider's writer from the path. In reverse, the provider goes before its folder is deleted.
    TempFolder logFolder;
    const std::string logPath = logFolder.path + "/TelvinaServer.log";
    cTestProvider provider{testSettings(), std::make_shared<LogWriter>(logPath)};
};

TEST_F(GetPostBodyTest, ClassifiesByStatusClass) {
    // 14 * 300 = 4200 bytes with a blank line in every piece: only the first blank line of the
    // response may end the headers, and the later ones belong to the body.
    const std::string bigBody = repeat("0123456789\r\n\r\n", 300);
    struct st_Case {
        std::string response;
        int32_t statusClass;
        std::string body;
    };
    // The body is whatever follows the headers: chunk sizes stay in the text, and a Content-Length
    // of 1 does not cut the longer body. Bare LF line ends are accepted too. The class is the code
    // divided by 100, so 700 gives 7 and 099 gives 0, and both get the text for no match. "OK 200"
    // has no number where the code belongs and gives -1.
    const st_Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 2, "hello"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 2, "5\r\nhello\r\n0\r\n\r\n"},
        {"HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nextra bytes beyond the length", 2,
         "extra bytes beyond the length"},
        {"HTTP/1.1 204 No Content\r\n\r\n", 2, ""},
        {"HTTP/1.0 200 OK\nX: y\n\nlf only", 2, "lf only"},
        {"HTTP/1.1 200 OK\r\n\r\n" + bigBody, 2, bigBody},
        {"HTTP/1.1 100 Continue\r\n\r\n", 1, "Provider was contacted and the process continues."},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\nmoved", 3,
         "Provider was contacted but further action is required."},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!", 4,
         "Provider was contacted but the request contains incorrect syntax or cannot be fulfilled."},
        {"HTTP/1.1 503 Unavailable\r\n\r\nbusy", 5,
         "Provider was contacted but failed to fulfill an apparently valid request."},
        {"HTTP/1.1 700 Odd\r\n\r\nodd", 7, "The response from Provider did not match any criteria."},
        {"HTTP/1.1 099 Low\r\n\r\n", 0, "The response from Provider did not match any criteria."},
        {"HTTP/1.1 OK 200\r\n\r\nx", -1, "Provider's address not valid."},
        {"garbage", -1, "Provider's address not valid."},
        {"", -1, "[ERROR] The provider closed the connection without an answer."},
        // Responses that end inside their headers keep their class.
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 2, ""},
        {"HTTP/1.1 200 OK", 2, ""},
        {"HTTP/1.1 404 Not Found\r\nX-Cut: y", 4,
         "Provider was contacted but the request contains incorrect syntax or cannot be fulfilled."},
    };
    for (const st_Case& c : cases) {
        // Filled beforehand to show that old content is replaced even when the result is empty, as
        // for the 204.
        std::string body = "left over";
        EXPECT_EQ(classify(c.response, body), c.statusClass) << c.response;
        EXPECT_EQ(body, c.body) << c.response;
    }
}

TEST_F(GetPostBodyTest, LogsStatusLineAndParseError) {
    std::string body;
    classify("HTTP/1.1 404 Not Found\r\n\r\n", body);
    // The x stands where the code belongs. The line is still logged as received, under the
    // provider's host name.
    classify("HTTP/1.1 x\r\n\r\n", body);
    std::string log = logText();
    EXPECT_THAT(log, HasSubstr("[Address: provider.test]HTTP/1.1 404 Not Found\n"));
    EXPECT_THAT(log, HasSubstr("[Address: provider.test]HTTP/1.1 x\n"));
    EXPECT_THAT(log, HasSubstr("[Address: -150]"));
}

TEST_F(GetPostBodyTest, MissingConnectionIsNotAnAddress) {
    std::string body;
    // A null stream is a permitted argument and is answered like an unreadable status line, with
    // -1 and the same text.
    EXPECT_EQ(provider.getPostBody(nullptr, body), -1);
    EXPECT_EQ(body, "Provider's address not valid.");
}

// Over real connections: the end of the peer's stream ends reading, also inside the headers.
TEST(GetPostBodyConnectionTest, ReadsUntilThePeerCloses) {
    const TestPki& pki = sharedPki();
    struct st_Case {
        bool tls;
        std::string response;
        int32_t statusClass;
        std::string body;
    };
    // The last two responses stop before the blank line, so only the closing of the connection
    // tells the reader that nothing more comes; the class from the status line is kept and the
    // body is empty.
    const st_Case cases[] = {
        {false, LocalHttpServer::response(200, "OK", repeat("x", 5000)), 2, repeat("x", 5000)},
        {true, LocalHttpServer::response(200, "OK", repeat("y", 5000)), 2, repeat("y", 5000)},
        {false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 2, ""},
        {true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 2, ""},
    };
    for (const st_Case& c : cases) {
        LocalHttpServer server(c.tls ? tlsOptions(pki.serverCertificate, pki.serverKey) : LocalHttpServer::Options{});
        // Queued before the client connects, so the answer is ready when the request arrives.
        server.queueResponse(c.response);
        st_TlsClientSettings tls(c.tls ? "HTTPS" : "HTTP");
        tls.verificationFile = pki.caCertificate;
        tls.minProtocolVersion = 771;
        cHttpExchange connection("127.0.0.1", server.portText(), tls);
        ASSERT_TRUE(connection.connect()) << connection.getLog();
        st_Exchange answer = exchange(connection, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(answer.statusClass, c.statusClass) << c.response;
        EXPECT_EQ(answer.body, c.body) << c.response;
    }
}

// A provider that takes the request and never answers: the text says so, not that its address
// were wrong.
TEST(GetPostBodyConnectionTest, ProviderThatNeverAnswersIsNamedAsSuch) {
    LocalHttpServer server;
    server.setMode(LocalHttpServer::Mode::stallAfterRequest);
    // The second value is the limit for the answer in seconds; this 1 returns in the expected text
    // below. It is set before the connection is made.
    cHttpExchange::setTimeouts(2, 1);
    cHttpExchange connection("127.0.0.1", server.portText(), st_TlsClientSettings("HTTP"));
    ASSERT_TRUE(connection.connect()) << connection.getLog();
    st_Exchange answer = exchange(connection, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The limits belong to the class and not to one connection, so without this call later tests
    // in the same process would run with the short ones.
    cHttpExchange::setTimeouts(10, 30);
    EXPECT_EQ(answer.statusClass, -1);
    EXPECT_EQ(answer.body, "[ERROR] The provider did not answer within the time limit of 1 seconds.");
}

TEST(PingProviderTest, OkOnlyWhenSuccessFollowsTheFirstCharacter) {
    // The position of the first SUCCESS decides, and it must be greater than 0. In "xSUCCESS" it
    // is 1, which is ok; in "SUCCESS then SUCCESS" it is 0, and the second one does not help.
    const std::pair<std::string, std::string> cases[] = {
        {"error_ind SUCCESS RawCommand", "ok"},
        {"xSUCCESS", "ok"},
        {"SUCCESS", "not ok"},
        {"SUCCESS then SUCCESS", "not ok"},
        {"error_ind FAILURE RawCommand", "not ok"},
        {"", "not ok"},
    };
    cTestProvider provider;
    for (const auto& [reply, verdict] : cases) {
        // The test provider returns this text for any command, so the "{}" sent below has no
        // effect on the verdict.
        provider.reply = reply;
        EXPECT_EQ(provider.pingProvider("{}"), verdict) << reply;
    }
}

TEST(ProviderLogTest, LinesFromManyThreadsStayWhole) {
    TempFolder folder;
    const std::string logPath = folder.path + "/server.log";
    cTestProvider provider(testSettings(), std::make_shared<LogWriter>(logPath));
    // Long lines make it likelier that two threads would mix their text if a line were not written
    // as a whole.
    const std::string message = "[INFO] " + repeat("m", 3000);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) provider.updateLog(message, "10.0.0.5");
        });
    // All writers must have finished before the file is read, or the count could fall short.
    for (std::thread& writer : writers) writer.join();

    std::ifstream file(logFileNameFor(logPath, std::chrono::system_clock::now()));
    int lines = 0;
    // Only the end of each line is compared, because what precedes the address differs from line
    // to line.
    for (std::string line; std::getline(file, line); ++lines)
        EXPECT_THAT(line, testing::EndsWith("][Address: 10.0.0.5]" + message));
    // 4 threads with 50 lines each; a lost or split line would change the count.
    EXPECT_EQ(lines, 200);
}

// The provider writes through the writer it was given, which a reload moves.
TEST(ProviderLogTest, FollowsTheLogPathOfAReload) {
    TempFolder folder;
    cTestProvider provider;
    // Moves the writer after the provider was built, so the line below reaches the new file only
    // if the provider keeps no path of its own. testLog makes a new writer on each call, so other
    // providers are not moved along.
    provider.logWriter()->setPath(folder.path + "/moved.log");
    provider.updateLog("[INFO] after reload", "0.0.0.0");
    EXPECT_THAT(readText(logFileNameFor(folder.path + "/moved.log", std::chrono::system_clock::now())),
                HasSubstr("[Address: 0.0.0.0][INFO] after reload\n"));
}

TEST(ProviderConnectionTest, ConnectionUsesTheProviderSettings) {
    const TestPki& pki = sharedPki();
    LocalHttpServer::Options options = tlsOptions(pki.serverCertificate, pki.serverKey);
    options.clientCaFile = pki.caCertificate;
    LocalHttpServer server(options);
    st_ProviderSettings settings = testSettings();
    // Replaces the placeholder host of testSettings with a name that resolves to this machine,
    // where the server listens.
    settings.providerHostname = "localhost";
    settings.providerPort = server.portText();
    // This value has to lead to a TLS connection, since the server was set up with a certificate
    // and key.
    settings.tls.protocol = "FMPlugin";
    settings.tls.verificationFile = pki.caCertificate;
    settings.tls.clientKeyFile = pki.clientKey;
    settings.tls.clientCertificateFile = pki.clientCertificate;
    cTestProvider provider(settings);

    std::unique_ptr<cHttpExchange> connection = provider.makeConnection();
    ASSERT_TRUE(connection->connect()) << connection->getLog();
    // No response was queued, so the 2xx is what the server answers by default.
    EXPECT_EQ(exchange(*connection, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n").statusClass, 2);
    EXPECT_GE(connection->getSocket(), 0);
    // The provider's own writer is passed by reference, so the provider must outlive the call.
    EXPECT_EQ(getServerIpAddressFromSocket(connection->getSocket(), *provider.logWriter()), "127.0.0.1");
}

} // namespace

} // namespace telvina
