// A TLS client connection as the server's TLS port makes it, over a local socket pair: one SSL
// object read by the session thread and written by other threads. Run under ThreadSanitizer, the
// interleaving test shows that no two TLS calls on the object overlap.
#include "TransportTestSupport.h"
#include "cClientConnection.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using telvina::test::sharedPki;

namespace {

using Clock = cClientConnection::Clock;

struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class TlsClientConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN); // as the server does at start-up
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        peerFd = ends[1];
        serverContext.reset(SSL_CTX_new(TLS_server_method()));
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(serverContext.get(), sharedPki().serverCertificate.c_str()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverContext.get(), sharedPki().serverKey.c_str(), SSL_FILETYPE_PEM), 1);
        connection = std::make_shared<cClientConnection>(ends[0], SSL_new(serverContext.get()));
        clientContext.reset(SSL_CTX_new(TLS_client_method()));
        client.reset(SSL_new(clientContext.get()));
        SSL_set_fd(client.get(), peerFd);
    }
    void TearDown() override {
        connection.reset();
        client.reset();
        if (peerFd >= 0) ::close(peerFd);
    }

    // Both sides of the handshake; the server's in a thread, as in a session.
    void handshake() {
        bool accepted = false;
        std::string reason;
        std::thread session([&] { accepted = connection->acceptTls(Clock::now() + 5s, reason); });
        EXPECT_EQ(SSL_connect(client.get()), 1);
        session.join();
        ASSERT_TRUE(accepted) << reason;
    }

    // Reads whole lines from the client side until count have arrived or the server closes.
    std::vector<std::string> clientLines(std::size_t count) {
        std::vector<std::string> lines;
        std::string pending;
        char chunk[4096];
        while (lines.size() < count) {
            int got = SSL_read(client.get(), chunk, sizeof chunk);
            if (got <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
                lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 2);
            }
        }
        return lines;
    }

    int peerFd = -1;
    std::unique_ptr<SSL_CTX, SslCtxFree> serverContext, clientContext;
    std::unique_ptr<SSL, SslFree> client;
    std::shared_ptr<cClientConnection> connection;
};

// The session answers requests while other threads write event lines to the same TLS session.
TEST_F(TlsClientConnectionTest, RepliesAndEventLinesInterleaveWhole) {
    handshake();
    constexpr int requests = 300;
    constexpr int eventWriters = 4;
    constexpr int eventsEach = 150;
    // The client's own SSL object is not shared, so its requests go out (in one record, which the
    // socket pair surely holds) before anything is read.
    std::string requestLines;
    for (int i = 0; i < requests; ++i) requestLines += "MonitorStart " + std::to_string(i) + "\r\n";
    ASSERT_EQ(SSL_write(client.get(), requestLines.data(), static_cast<int>(requestLines.size())),
              static_cast<int>(requestLines.size()));
    std::thread session([&] {
        char piece[1024];
        for (int i = 0; i < requests; ++i) {
            if (BIO_gets(connection->chain(), piece, sizeof piece) <= 0) return;
            std::string request(piece);
            request.resize(request.size() - 2);
            EXPECT_TRUE(connection->writeAndFlush("error_ind SUCCESS " + request + "\r\n"));
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < eventWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < eventsEach; ++i)
                EXPECT_TRUE(connection->writeAndFlush("Delivered " + std::to_string(200 + w) + " newCall " +
                                                      std::to_string(i) + " " + std::string(200, 'x') + "\r\n"));
        });
    }
    const std::vector<std::string> lines = clientLines(requests + eventWriters * eventsEach);
    session.join();
    for (auto& writer : writers) writer.join();

    int replies = 0;
    std::map<std::string, int> nextEvent; // per device, events arrive in the order written
    for (const std::string& line : lines) {
        if (line.starts_with("error_ind SUCCESS MonitorStart ")) {
            EXPECT_EQ(line, "error_ind SUCCESS MonitorStart " + std::to_string(replies++));
            continue;
        }
        ASSERT_TRUE(line.starts_with("Delivered ")) << line;
        const std::string device = line.substr(10, 3);
        EXPECT_EQ(line, "Delivered " + device + " newCall " + std::to_string(nextEvent[device]++) + " " +
                            std::string(200, 'x'));
    }
    EXPECT_EQ(replies, requests);
    EXPECT_EQ(nextEvent.size(), static_cast<std::size_t>(eventWriters));
}

// An event line goes out while the session thread waits in a read that has nothing to read.
TEST_F(TlsClientConnectionTest, WriteDoesNotWaitForABlockedRead) {
    handshake();
    std::atomic<bool> readEnded{false};
    std::thread session([&] {
        char piece[64];
        BIO_gets(connection->chain(), piece, sizeof piece);
        readEnded = true;
    });
    std::this_thread::sleep_for(50ms); // the reader is (most likely) in its wait by now; either way must work
    EXPECT_TRUE(connection->writeAndFlush("Delivered 201 newCall 201 555 201 \"\"\r\n"));
    EXPECT_EQ(clientLines(1), std::vector<std::string>{"Delivered 201 newCall 201 555 201 \"\""});
    EXPECT_FALSE(readEnded);
    connection->shutdown(); // as a reload's disconnect does: the blocked read returns
    session.join();
    EXPECT_TRUE(readEnded);
}

TEST_F(TlsClientConnectionTest, SilentPeerFailsTheHandshakeAtTheDeadline) {
    std::string reason;
    const auto started = Clock::now();
    EXPECT_FALSE(connection->acceptTls(started + 200ms, reason));
    EXPECT_GE(Clock::now() - started, 200ms);
    EXPECT_EQ(reason, "handshake not complete within the time limit");
    EXPECT_FALSE(connection->writeAndFlush("STLI\r\n")) << "nothing is written without a handshake";
}

// Plain text is seen before the TLS library takes a byte, so the session can tell the client why.
TEST_F(TlsClientConnectionTest, PlainTextFailsTheHandshakeAndIsKeptForTheAnswer) {
    ASSERT_EQ(::write(peerFd, "STLI\r\n", 6), 6);
    std::string reason;
    EXPECT_FALSE(connection->acceptTls(Clock::now() + 5s, reason));
    EXPECT_EQ(reason, "the client spoke plain text, not TLS");
    EXPECT_EQ(connection->plainTextStart(), "STLI\r\n");
    connection->sendPlainText("error_ind LINKOUTOFSERVICE STLI\r\n");
    char answer[64] = {};
    EXPECT_EQ(::read(peerFd, answer, sizeof answer), 33);
    EXPECT_STREQ(answer, "error_ind LINKOUTOFSERVICE STLI\r\n");
}

} // namespace
