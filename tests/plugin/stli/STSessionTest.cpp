// The socket session against a scripted peer on loopback.
#include "STSession.h"
#include "ServerFixture.h"
#include "StliPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using telvina::test::hangUp;
using telvina::test::say;
using telvina::test::StliPeer;

namespace {

// Records what the session's callbacks report, for tests that must know a chunk was stored.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> chunks;
    std::vector<void*> contexts;
    int disconnects = 0;

    static int onMessage(const char* data, int length, void* context) {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->chunks.emplace_back(data, static_cast<std::size_t>(length));
        self->contexts.push_back(context);
        self->changed.notify_all();
        return 0;
    }
    static int onDisconnect(const char*, int, void* context) {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> hold(self->mutex);
        ++self->disconnects;
        self->changed.notify_all();
        return 0;
    }
    bool waitChunks(std::size_t count) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, 5s, [&] { return chunks.size() >= count; });
    }
    bool waitDisconnects(int count) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, 5s, [&] { return disconnects >= count; });
    }
    // Waits until the chunks received, joined, hold the text (however the stream was cut).
    bool waitText(const std::string& text) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, 5s, [&] {
            std::string joined;
            for (const std::string& chunk : chunks) joined += chunk;
            return joined.find(text) != std::string::npos;
        });
    }
    int disconnectCount() {
        std::lock_guard<std::mutex> hold(mutex);
        return disconnects;
    }
};

// Accepts any received text as the reply.
bool anyText(std::string_view received, bool, std::string& reply) {
    reply.assign(received);
    return true;
}

class STSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        talk.setNewMsgCallback(Recorder::onMessage, &recorder);
        talk.setDisconnectCallback(Recorder::onDisconnect, &recorder);
    }
    // Connects and waits until the peer has accepted, so that it can push at once.
    int connectToPeer() {
        int rc = talk.connect("127.0.0.1", std::to_string(peer.port()).c_str(), 2.0f);
        if (rc == 0 && !peer.waitForConnection(++connectionsMade, 2s)) return -99;
        return rc;
    }

    // Pushes chunks one by one, each stored before the next is sent, so each is one ring slot.
    void pushChunks(int first, int last) {
        for (int i = first; i <= last; ++i) {
            ASSERT_TRUE(peer.push("chunk " + std::to_string(i) + "\n"));
            ASSERT_TRUE(recorder.waitChunks(static_cast<std::size_t>(i)));
        }
    }

    StliPeer peer;
    Recorder recorder;
    STSession talk;
    int connectionsMade = 0;
};

} // namespace

TEST_F(STSessionTest, NullHostOrServiceLeavesAnOpenSessionAlone) {
    ASSERT_EQ(connectToPeer(), 0);
    EXPECT_EQ(talk.connect(nullptr, "26535", 1.0f), -50);
    EXPECT_EQ(talk.connect("127.0.0.1", nullptr, 1.0f), -50);
    EXPECT_TRUE(talk.isConnected());
    EXPECT_EQ(recorder.disconnectCount(), 0);
    EXPECT_EQ(peer.connections(), 1);
}

// Each failure gives a number of the plug-in's table (the resolver's own codes would read as other
// rows: -1 is a refusal, -4 "Not implemented") and its reason in words.
TEST_F(STSessionTest, ConnectFailuresLeaveTheSessionDisconnected) {
    EXPECT_EQ(talk.connect("127.0.0.1", std::to_string(telvina::test::freeTcpPort()).c_str(), 2.0f), -1);
    EXPECT_EQ(talk.failureReason(), "Connection refused");
    EXPECT_FALSE(talk.isConnected());

    // A service name that does not exist fails in the resolver, without any network look-up.
    EXPECT_EQ(talk.connect("127.0.0.1", "no-such-service-here", 1.0f), -50);
    EXPECT_EQ(talk.failureReason(), "Not a port number");
    EXPECT_FALSE(talk.isConnected());
    EXPECT_EQ(talk.send("x", 1), -3256);

    // An empty label makes the name malformed: the resolver refuses it without asking a server.
    EXPECT_EQ(talk.connect("telvina..invalid", "26535", 1.0f), 2470);
    EXPECT_EQ(talk.failureReason(), "Unknown host");
    EXPECT_FALSE(talk.isConnected());

    ASSERT_EQ(connectToPeer(), 0);
    EXPECT_EQ(talk.failureReason(), "") << "a success forgets the reason of the failure before";
}

TEST_F(STSessionTest, ConnectionNotCompletedInTimeIsATimeOut) {
    // A listener that never accepts, with its backlog filled: further handshakes go unanswered.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), size);
        fillers.push_back(fd);
    }
    EXPECT_EQ(talk.connect("127.0.0.1", std::to_string(ntohs(address.sin_port)).c_str(), 0.3f), -3259);
    EXPECT_FALSE(talk.isConnected());
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST_F(STSessionTest, LogShowsTheNewest200ChunksOldestFirst) {
    SString log;
    ASSERT_EQ(talk.getLog(log), 0);
    EXPECT_TRUE(log.empty());

    ASSERT_EQ(connectToPeer(), 0);
    pushChunks(1, 200);
    ASSERT_EQ(talk.getLog(log), 0);
    EXPECT_NE(log.str().find(" chunk 1\n"), std::string::npos);
    EXPECT_LT(log.str().find(" chunk 1\n"), log.str().find(" chunk 2\n"));

    pushChunks(201, 201);
    ASSERT_EQ(talk.getLog(log), 0);
    EXPECT_EQ(log.str().find(" chunk 1\n"), std::string::npos);
    EXPECT_LT(log.str().find(" chunk 2\n"), log.str().find(" chunk 201\n"));
    // Each entry: the ctime stamp (24 characters and a line feed), a blank, the chunk.
    std::size_t entries = 0;
    for (std::size_t at = log.str().find('\n'); at != std::string::npos; at = log.str().find('\n', at + 1)) ++entries;
    EXPECT_EQ(entries, 400u);
    EXPECT_EQ(log.str().substr(24, 2), "\n ");
}

TEST_F(STSessionTest, NewMessagesFollowTheLogReadPosition) {
    ASSERT_EQ(connectToPeer(), 0);
    pushChunks(1, 2);
    SString messages("untouched");
    ASSERT_EQ(talk.copyNewMessages(messages), 0);
    EXPECT_EQ(messages, "untouched"); // no read position before the first log read

    SString log;
    talk.getLog(log);
    pushChunks(3, 4);
    ASSERT_EQ(talk.copyNewMessages(messages), 0);
    EXPECT_EQ(messages, "chunk 3\nchunk 4\n");
    ASSERT_EQ(talk.copyNewMessages(messages), 0);
    EXPECT_EQ(messages, "");

    // 200 further chunks overwrite the read position: nothing until the next log read.
    pushChunks(5, 204);
    messages = SString("untouched");
    talk.copyNewMessages(messages);
    EXPECT_EQ(messages, "untouched");
    talk.getLog(log);
    pushChunks(205, 205);
    talk.copyNewMessages(messages);
    EXPECT_EQ(messages, "chunk 205\n");
}

TEST_F(STSessionTest, NewMessagesAfterALogReadOnAFreshSession) {
    SString log, messages;
    talk.getLog(log);
    ASSERT_EQ(talk.copyNewMessages(messages), 0); // must return although nothing was ever received
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(connectToPeer(), 0);
    pushChunks(1, 1);
    talk.copyNewMessages(messages);
    EXPECT_EQ(messages, "chunk 1\n");
}

TEST_F(STSessionTest, ChunksWithoutALineBreakGetALineFeed) {
    ASSERT_EQ(connectToPeer(), 0);
    SString text;
    talk.getLog(text);
    const char* chunks[] = {"ends in lf\n", "no break", "ends in cr\r", "crlf\r\n"};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(peer.push(chunks[i]));
        ASSERT_TRUE(recorder.waitChunks(i + 1));
    }
    talk.copyNewMessages(text);
    EXPECT_EQ(text, "ends in lf\nno break\nends in cr\rcrlf\r\n");
}

TEST_F(STSessionTest, ReplyThatArrivedBeforeTheWaitIsFound) {
    peer.on("ping", {say("first\r\n"), say("second\r\n", 50ms)});
    ASSERT_EQ(connectToPeer(), 0);
    ASSERT_EQ(talk.send("ping\r\n", 6), 0);
    ASSERT_TRUE(recorder.waitText("second\r\n"));
    std::string reply;
    ASSERT_EQ(talk.waitForReply(anyText, 0.0f, reply), 0);
    EXPECT_EQ(reply, "first\r\nsecond\r\n"); // everything since the send, oldest first

    // An empty send keeps the mark, so the same text is still the reply.
    EXPECT_EQ(talk.send("ping", 0), 0);
    EXPECT_EQ(talk.send(nullptr, 4), 0);
    reply.clear();
    ASSERT_EQ(talk.waitForReply(anyText, 0.0f, reply), 0);
    EXPECT_EQ(reply, "first\r\nsecond\r\n");
    EXPECT_EQ(peer.bytesReceived(), 6u);
}

TEST_F(STSessionTest, WaitGoesOnUntilTheMatcherAcceptsOrTimeRunsOut) {
    peer.on("ask", {say("noise\r\n"), say("answer\r\n", 100ms)});
    ASSERT_EQ(connectToPeer(), 0);
    auto isAnswer = [](std::string_view received, bool, std::string& reply) {
        if (received.find("answer\r\n") == std::string_view::npos) return false;
        reply = "answer";
        return true;
    };
    std::string reply;
    ASSERT_EQ(talk.send("ask\r\n", 5), 0);
    EXPECT_EQ(talk.waitForReply(isAnswer, 5.0f, reply), 0);
    EXPECT_EQ(reply, "answer");

    ASSERT_EQ(talk.send("silence\r\n", 9), 0);
    EXPECT_EQ(talk.waitForReply(isAnswer, 0.1f, reply), -3259);
    EXPECT_EQ(talk.waitForReply(isAnswer, 0.0f, reply), -3259);
}

TEST_F(STSessionTest, MatcherLearnsWhetherTheTextStartsInsideALine) {
    peer.on("ask", {say("tail of a line\r\nreply\r\n")});
    ASSERT_EQ(connectToPeer(), 0);
    ASSERT_TRUE(peer.push("half a li"));
    ASSERT_TRUE(recorder.waitChunks(1));
    bool midLine = false;
    auto seeMidLine = [&](std::string_view, bool startsMidLine, std::string&) {
        midLine = startsMidLine;
        return true;
    };
    std::string reply;
    ASSERT_EQ(talk.send("ask\r\n", 5), 0);
    ASSERT_EQ(talk.waitForReply(seeMidLine, 2.0f, reply), 0);
    EXPECT_TRUE(midLine);
}

TEST_F(STSessionTest, PeerClosingEndsTheSessionAndAWaitingRequest) {
    peer.on("ask", {hangUp(50ms)});
    ASSERT_EQ(connectToPeer(), 0);
    std::string reply;
    ASSERT_EQ(talk.send("ask\r\n", 5), 0);
    EXPECT_EQ(talk.waitForReply(anyText, 10.0f, reply), -3256);
    ASSERT_TRUE(recorder.waitDisconnects(1));
    EXPECT_FALSE(talk.isConnected());
    EXPECT_EQ(talk.send("ask\r\n", 5), -3256);

    // Ending the ended session closes its socket without reporting the end a second time from
    // the reader; disconnect itself reports once.
    EXPECT_EQ(talk.disconnect(), 0);
    EXPECT_EQ(recorder.disconnectCount(), 2);
}

TEST_F(STSessionTest, DisconnectEndsTheReaderAndReconnectEmptiesTheRing) {
    ASSERT_EQ(connectToPeer(), 0);
    pushChunks(1, 1);
    ASSERT_EQ(talk.disconnect(), 0);
    EXPECT_FALSE(talk.isConnected());
    EXPECT_EQ(recorder.disconnectCount(), 1);

    ASSERT_EQ(connectToPeer(), 0);
    EXPECT_EQ(peer.connections(), 2);
    SString log;
    talk.getLog(log);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(talk.isConnected());
}

TEST_F(STSessionTest, NullCallbackKeepsTheFunctionButTakesTheContext) {
    Recorder other;
    EXPECT_EQ(talk.setNewMsgCallback(nullptr, &other), -50);
    ASSERT_EQ(connectToPeer(), 0);
    ASSERT_TRUE(peer.push("x\n"));
    ASSERT_TRUE(other.waitChunks(1)); // the old function, called with the new context
    EXPECT_EQ(other.contexts.at(0), &other);
    EXPECT_EQ(talk.setDisconnectCallback(nullptr, &recorder), -50);
}

TEST_F(STSessionTest, SendToAPeerThatWentAwayReportsAnErrorWithoutSignal) {
    peer.setReading(false);
    ASSERT_EQ(connectToPeer(), 0);
    // The peer closes with unread data (a reset) while a large write is under way.
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        peer.closeClient();
    });
    std::string big(64 * 1024 * 1024, 'x');
    int rc = talk.send(big.data(), big.size());
    closer.join();
    EXPECT_NE(rc, 0);
}

TEST_F(STSessionTest, EveryByteOfALargeSendArrives) {
    ASSERT_EQ(connectToPeer(), 0);
    std::string big(8 * 1024 * 1024, 'y');
    ASSERT_EQ(talk.send(big.data(), big.size()), 0);
    for (int i = 0; i < 500 && peer.bytesReceived() < big.size(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peer.bytesReceived(), big.size());
}

} // namespace telvina
