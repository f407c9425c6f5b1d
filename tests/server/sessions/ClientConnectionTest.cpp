// The client connection a session owns and other sessions write event lines to, over a local
// socket pair.
#include "cClientConnection.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class ClientConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);   // as the server does at start-up
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        peer = ends[1];
        BIO* chain = BIO_push(BIO_new(BIO_f_buffer()), BIO_new_socket(ends[0], BIO_CLOSE));
        connection = std::make_unique<cClientConnection>(chain, ends[0]);
    }
    void TearDown() override {
        connection.reset();
        if (peer >= 0) ::close(peer);
    }

    // Everything the peer receives until the connection is freed.
    std::string drainPeer() {
        std::string text;
        char chunk[65536];
        for (ssize_t n; (n = ::read(peer, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
        return text;
    }

    int peer = -1;
    std::unique_ptr<cClientConnection> connection;
};

// Lines longer than the socket's send buffer, from many threads at once, arrive whole.
TEST_F(ClientConnectionTest, LinesFromManyThreadsNeverInterleave) {
    constexpr int writers = 8;
    constexpr int linesEach = 20;
    constexpr size_t length = 300000;
    std::string received;
    std::thread reader([&] { received = drainPeer(); });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const std::string line = std::string(length + w, static_cast<char>('a' + w)) + "\r\n";
            for (int i = 0; i < linesEach; ++i) EXPECT_TRUE(connection->writeAndFlush(line));
        });
    }
    for (auto& thread : threads) thread.join();
    connection.reset();   // closes the socket, so the reader sees the end
    reader.join();

    int lines = 0;
    for (size_t start = 0; start < received.size(); ++lines) {
        size_t end = received.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = received.substr(start, end - start);
        ASSERT_EQ(line.size(), length + static_cast<size_t>(line[0] - 'a'));
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line " << lines;
        start = end + 2;
    }
    EXPECT_EQ(lines, writers * linesEach);
}

// A peer that has gone makes the write fail, not the process; the socket is shut down so that the
// owning session's read ends, and later writes fail at once.
TEST_F(ClientConnectionTest, WriteToAGonePeerFailsAndShutsTheConnectionDown) {
    ::close(peer);
    peer = -1;
    EXPECT_FALSE(connection->writeAndFlush("Delivered 201 newCall 201 555 201 \"\"\r\n"));
    EXPECT_FALSE(connection->writeAndFlush("STLI\r\n"));
    char byte;
    EXPECT_EQ(BIO_read(connection->chain(), &byte, 1), 0) << "the session's read sees the end";
}

// A client that reads nothing costs one send time limit in all, not one per socket write of a line.
TEST_F(ClientConnectionTest, StalledReaderCostsOneSendTimeLimit) {
    const std::string line(1 << 20, 'x');
    auto started = std::chrono::steady_clock::now();
    bool written = true;
    for (int i = 0; i < 16 && written; ++i) written = connection->writeAndFlush(line);
    EXPECT_FALSE(written);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + 1500ms);
    pollfd entry{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 0), 1);
}

TEST_F(ClientConnectionTest, ReadDeadlineEndsReadsOnlyWhileSet) {
    connection->setReadDeadline(cClientConnection::Clock::now() + 100ms);
    char piece[64];
    EXPECT_LE(BIO_gets(connection->chain(), piece, sizeof piece), 0);
    EXPECT_TRUE(connection->readTimedOut());

    connection->setReadDeadline(std::nullopt);
    EXPECT_FALSE(connection->readTimedOut());
    std::thread late([this] {
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(::write(peer, "STLI\r\n", 6), 6);
    });
    EXPECT_EQ(BIO_gets(connection->chain(), piece, sizeof piece), 6);
    late.join();
}

} // namespace
