// A TLS client connection as the server's TLS port makes it, over a local socket pair: one SSL
// object read by the thread that serves the session and written by other threads. Run under
// ThreadSanitizer, the interleaving test shows that no two TLS calls on the object overlap.
#include "TransportTestSupport.h"
#include "cClientConnection.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using telvina::test::sharedPki;

namespace {

using eIo = cClientConnection::eIo;

// Waits (at most 5 s) until fd is ready for what the connection asked.
bool waitFor(int fd, eIo wanted) {
    pollfd entry{fd, static_cast<short>(wanted == eIo::wantWrite ? POLLOUT : POLLIN), 0};
    return ::poll(&entry, 1, 5000) == 1;
}

// Reads lines from a connection as a session does: what has come, until the connection asks for
// the socket, and only then waits for it.
class cLineReader {
public:
    explicit cLineReader(cClientConnection& connection) : connection(connection) {}
    // The next line without its CR LF; nothing once the connection has ended.
    std::optional<std::string> next() {
        for (;;) {
            if (const std::size_t end = pending.find("\r\n"); end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                return line;
            }
            char chunk[1024];
            std::size_t got = 0;
            const eIo read = connection.readSome(chunk, sizeof chunk, got);
            if (read == eIo::done) {
                pending.append(chunk, got);
            } else if (read == eIo::ended || !waitFor(connection.socket(), read)) {
                return std::nullopt;
            }
        }
    }

private:
    cClientConnection& connection;
    std::string pending;
};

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

    // The server's handshake in steps, waiting for the socket between them as the session loop
    // does; what it came to.
    eIo serverHandshake(std::string& reason) {
        for (;;) {
            const eIo step = connection->handshakeStep(reason);
            if (step == eIo::done || step == eIo::ended || !waitFor(connection->socket(), step)) return step;
        }
    }
    // Both sides of the handshake; the server's in a thread, as in a session.
    void handshake() {
        eIo accepted = eIo::ended;
        std::string reason;
        std::thread session([&] { accepted = serverHandshake(reason); });
        EXPECT_EQ(SSL_connect(client.get()), 1);
        session.join();
        ASSERT_EQ(accepted, eIo::done) << reason;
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
        cLineReader reader(*connection);
        for (int i = 0; i < requests; ++i) {
            const std::optional<std::string> request = reader.next();
            if (!request) return;
            EXPECT_TRUE(connection->writeAndFlush("error_ind SUCCESS " + *request + "\r\n"));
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

// An event line goes out while the session waits for the client's next line.
TEST_F(TlsClientConnectionTest, WriteDoesNotWaitForAWaitingRead) {
    handshake();
    std::atomic<bool> readEnded{false};
    std::thread session([&] {
        cLineReader reader(*connection);
        EXPECT_EQ(reader.next(), std::nullopt);
        readEnded = true;
    });
    std::this_thread::sleep_for(50ms); // the reader is (most likely) in its wait by now; either way must work
    EXPECT_TRUE(connection->writeAndFlush("Delivered 201 newCall 201 555 201 \"\"\r\n"));
    EXPECT_EQ(clientLines(1), std::vector<std::string>{"Delivered 201 newCall 201 555 201 \"\""});
    EXPECT_FALSE(readEnded);
    connection->shutdown(); // as a reload's disconnect does: the waiting read sees the end
    session.join();
    EXPECT_TRUE(readEnded);
}

// A handshake step never waits: with a silent peer it asks for the socket (the session loop keeps
// the time limit), and nothing is written before the handshake has succeeded.
TEST_F(TlsClientConnectionTest, SilentPeersHandshakeWaitsForItsSocket) {
    std::string reason;
    EXPECT_EQ(connection->handshakeStep(reason), eIo::wantRead);
    EXPECT_EQ(connection->handshakeStep(reason), eIo::wantRead);
    std::size_t got = 0;
    char byte;
    EXPECT_EQ(connection->readSome(&byte, 1, got), eIo::ended) << "nothing is read before the handshake";
    EXPECT_FALSE(connection->writeAndFlush("STLI\r\n")) << "nothing is written without a handshake";
}

// A record larger than a read leaves decrypted bytes in the TLS layer that the socket no longer
// shows: the connection gives them without the socket, and asks for it only when they are gone.
TEST_F(TlsClientConnectionTest, BytesLeftInTheTlsLayerAreReadWithoutTheSocket) {
    handshake();
    const std::string line = "MonitorStart " + std::string(1500, '1') + "\r\n";
    ASSERT_EQ(SSL_write(client.get(), line.data(), static_cast<int>(line.size())), static_cast<int>(line.size()));
    ASSERT_TRUE(waitFor(connection->socket(), eIo::wantRead));
    char piece[1024];
    std::size_t got = 0;
    ASSERT_EQ(connection->readSome(piece, sizeof piece, got), eIo::done);
    std::string received(piece, got);
    pollfd entry{connection->socket(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "the socket shows nothing of the rest";
    while (received.size() < line.size() && connection->readSome(piece, sizeof piece, got) == eIo::done)
        received.append(piece, got);
    EXPECT_EQ(received, line);
    EXPECT_EQ(connection->readSome(piece, sizeof piece, got), eIo::wantRead);
}

// Plain text is seen before the TLS library takes a byte, so the session can tell the client why.
TEST_F(TlsClientConnectionTest, PlainTextFailsTheHandshakeAndIsKeptForTheAnswer) {
    ASSERT_EQ(::write(peerFd, "STLI\r\n", 6), 6);
    std::string reason;
    EXPECT_EQ(serverHandshake(reason), eIo::ended);
    EXPECT_EQ(reason, "the client spoke plain text, not TLS");
    EXPECT_EQ(connection->plainTextStart(), "STLI\r\n");
    connection->sendPlainText("error_ind LINKOUTOFSERVICE STLI\r\n");
    char answer[64] = {};
    EXPECT_EQ(::read(peerFd, answer, sizeof answer), 33);
    EXPECT_STREQ(answer, "error_ind LINKOUTOFSERVICE STLI\r\n");
}

} // namespace

} // namespace telvina
