// The client connection a session owns and other sessions write event lines to, over a local
// socket pair: its output queue, its writer and the output drainer that writes for a full socket.
#include "cClientConnection.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;

namespace {

class ClientConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); } // as the server does at start-up
    void TearDown() override {
        connection.reset();
        if (peer >= 0) ::close(peer);
    }
    void open(std::size_t outputLimit = cClientConnection::defaultOutputLimit) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        peer = ends[1];
        connection = std::make_shared<cClientConnection>(ends[0], outputLimit);
    }
    // What the session's next read comes to.
    cClientConnection::eIo sessionRead() {
        char byte;
        std::size_t got = 0;
        return connection->readSome(&byte, 1, got);
    }
    // Everything the peer receives until the connection is freed.
    std::string drainPeer() {
        std::string text;
        char chunk[65536];
        for (ssize_t n; (n = ::read(peer, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
        return text;
    }
    // The lines of text without their CR LF; fails on a text that does not end in one.
    static std::vector<std::string> linesOf(const std::string& text) {
        std::vector<std::string> lines;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find("\r\n", start);
            EXPECT_NE(end, std::string::npos) << "a cut line at the end";
            if (end == std::string::npos) break;
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }

    int peer = -1;
    std::shared_ptr<cClientConnection> connection;
};

// Lines longer than the socket's buffer, from many threads at once, arrive whole and, per
// thread, in the order they were queued, while the reader takes them at its own pace.
TEST_F(ClientConnectionTest, LinesFromManyThreadsArriveWholeAndInOrder) {
    open(64u << 20);
    constexpr int writers = 8;
    constexpr int linesEach = 20;
    constexpr size_t length = 300000;
    std::string received;
    std::thread reader([&] { received = drainPeer(); });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < linesEach; ++i) {
                const std::string line =
                    std::to_string(i) + " " + std::string(length + w, static_cast<char>('a' + w)) + "\r\n";
                EXPECT_TRUE(connection->writeAndFlush(line));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    connection->finish(60s);
    connection.reset(); // closes the socket, so the reader sees the end
    reader.join();

    std::vector<int> next(writers, 0);
    const std::vector<std::string> lines = linesOf(received);
    for (const std::string& line : lines) {
        const size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos);
        const int writer = line[blank + 1] - 'a';
        ASSERT_GE(writer, 0);
        ASSERT_LT(writer, writers);
        EXPECT_EQ(line.substr(0, blank), std::to_string(next[writer]++)) << "writer " << writer;
        ASSERT_EQ(line.size() - blank - 1, length + static_cast<size_t>(writer));
        ASSERT_EQ(line.find_first_not_of(line[blank + 1], blank + 1), std::string::npos) << "interleaved line";
    }
    EXPECT_EQ(lines.size(), static_cast<size_t>(writers * linesEach));
}

// A peer that has gone makes the write fail, not the process; the socket is shut down so that the
// owning session's read ends, and later writes fail at once.
TEST_F(ClientConnectionTest, WriteToAGonePeerFailsAndShutsTheConnectionDown) {
    open();
    ::close(peer);
    peer = -1;
    EXPECT_FALSE(connection->writeAndFlush("Delivered 201 newCall 201 555 201 \"\"\r\n"));
    EXPECT_FALSE(connection->writeAndFlush("STLI\r\n"));
    EXPECT_TRUE(connection->closed());
    EXPECT_EQ(sessionRead(), cClientConnection::eIo::ended) << "the session's read sees the end";
}

// A client that reads nothing never makes a writer wait: its lines wait in the queue until it
// would pass the limit, then the client is disconnected, which the one append that found the
// queue full learns.
TEST_F(ClientConnectionTest, AClientThatReadsNothingIsDisconnectedWhenItsQueueOverflows) {
    open(256 * 1024);
    const std::string line(1000, 'x');
    std::vector<cClientConnection::eQueued> results;
    for (int i = 0; i < 2000; ++i) results.push_back(connection->queue(line + "\r\n"));
    const auto overflowed = std::count(results.begin(), results.end(), cClientConnection::eQueued::overflowed);
    EXPECT_EQ(overflowed, 1);
    EXPECT_EQ(results.back(), cClientConnection::eQueued::closed);
    EXPECT_EQ(results.front(), cClientConnection::eQueued::queued);
    EXPECT_TRUE(connection->closed());
    EXPECT_EQ(sessionRead(), cClientConnection::eIo::ended) << "the session's read sees the end";
}

// Lines queued while the socket is full go out once the client reads again, after the ones
// before them; the session's finish waits for them.
TEST_F(ClientConnectionTest, ASlowReaderGetsEverythingOnceItReads) {
    open();
    std::string expected;
    for (int i = 0; i < 600; ++i) {
        const std::string line = "Delivered " + std::to_string(i) + " " + std::string(1000, 'y') + "\r\n";
        expected += line;
        ASSERT_TRUE(connection->writeAndFlush(line));
    }
    pollfd entry{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 0), 1);
    std::string received;
    std::thread reader([&] { received = drainPeer(); });
    connection->finish(60s);
    EXPECT_FALSE(connection->writeAndFlush("late\r\n")) << "a finished connection takes no more lines";
    connection.reset();
    reader.join();
    EXPECT_EQ(received, expected);
}

// A session's end waits at most its limit for a client that never reads, then shuts it down.
TEST_F(ClientConnectionTest, FinishGivesUpOnAClientThatNeverReads) {
    open();
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(connection->writeAndFlush(std::string(1000, 'z') + "\r\n"));
    connection->finish(100ms);
    EXPECT_TRUE(connection->closed());
    EXPECT_EQ(sessionRead(), cClientConnection::eIo::ended);
}

// A read never waits: with nothing come it asks for the socket (the session loop waits for it);
// what comes later is read then, and the peer's close is the end.
TEST_F(ClientConnectionTest, ReadsTakeWhatHasComeAndNeverWait) {
    open();
    char piece[64];
    std::size_t got = 0;
    EXPECT_EQ(connection->readSome(piece, sizeof piece, got), cClientConnection::eIo::wantRead);
    ASSERT_EQ(::write(peer, "STLI\r\n", 6), 6);
    ASSERT_EQ(connection->readSome(piece, sizeof piece, got), cClientConnection::eIo::done);
    EXPECT_EQ(std::string(piece, got), "STLI\r\n");
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(connection->readSome(piece, sizeof piece, got), cClientConnection::eIo::ended);
}

} // namespace

} // namespace telvina
