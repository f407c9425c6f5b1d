// Every poller this build compiles, against the contract of cPoller: one report per watch, again
// at once when a socket re-watched still has data, watches and wakes from other threads, forget,
// a peer's end, and no report lost when more are ready than asked for.
#include "cPollPoller.h"
#ifdef TELVINA_HAS_EPOLL
#include "cEpollPoller.h"
#endif
#ifdef TELVINA_HAS_KQUEUE
#include "cKqueuePoller.h"
#endif

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace telvina {

namespace {

using namespace std::chrono_literals;
using Want = cPoller::eWant;

struct PollerKind {
    const char* name;
    std::function<std::unique_ptr<cPoller>(std::string&)> make;
};

template <typename Poller>
PollerKind kind(const char* name) {
    return {name, [](std::string& error) -> std::unique_ptr<cPoller> {
                auto poller = std::make_unique<Poller>(error, cPoller::eUse::anyThread);
                if (!poller->ready()) return nullptr;
                return poller;
            }};
}

std::vector<PollerKind> compiledPollers() {
    std::vector<PollerKind> kinds{kind<cPollPoller>("poll")};
#ifdef TELVINA_HAS_EPOLL
    kinds.push_back(kind<cEpollPoller>("epoll"));
#endif
#ifdef TELVINA_HAS_KQUEUE
    kinds.push_back(kind<cKqueuePoller>("kqueue"));
#endif
    return kinds;
}

// A connected pair of stream sockets, closed at the end.
struct SocketPair {
    int ends[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
    ~SocketPair() {
        closeEnd(0);
        closeEnd(1);
    }
    int near() const { return ends[0]; }
    void send(const char* text) const { ASSERT_GT(::write(ends[1], text, std::strlen(text)), 0); }
    void closeEnd(int which) {
        if (ends[which] >= 0) ::close(ends[which]);
        ends[which] = -1;
    }
};

class Poller : public testing::TestWithParam<PollerKind> {
protected:
    void SetUp() override {
        std::string error;
        poller = GetParam().make(error);
        ASSERT_NE(poller, nullptr) << error;
    }

    // The reports of one wait; a wait of zero looks without waiting. The limits of the others only
    // keep a broken poller from hanging the test.
    std::vector<cPoller::st_Ready> wait(std::chrono::milliseconds timeout = 0ms, std::size_t capacity = 16) {
        std::vector<cPoller::st_Ready> ready(capacity);
        ready.resize(poller->wait(ready.data(), capacity, timeout));
        return ready;
    }
    // Waits until token is reported, counting the reports of any other token into others.
    bool waitFor(uint64_t token, int* others = nullptr) {
        for (int round = 0; round < 100; ++round)
            for (const cPoller::st_Ready& ready : wait(10s)) {
                if (ready.token == token) return true;
                if (others != nullptr) ++*others;
            }
        return false;
    }
    static std::vector<uint64_t> tokensOf(const std::vector<cPoller::st_Ready>& reports) {
        std::vector<uint64_t> tokens;
        for (const cPoller::st_Ready& ready : reports) tokens.push_back(ready.token);
        return tokens;
    }

    std::unique_ptr<cPoller> poller;
};

TEST_P(Poller, AReadySocketIsReportedOnceUntilWatchedAgainAndThenAtOnceIfDataIsLeft) {
    SocketPair pair;
    pair.send("x");
    ASSERT_TRUE(poller->watch(pair.near(), Want::read, 7));
    EXPECT_EQ(tokensOf(wait(10s)), std::vector<uint64_t>{7});
    EXPECT_TRUE(wait().empty()) << "reported again without a new watch";
    // The byte is still unread: the new watch, with its new token, is reported at once.
    ASSERT_TRUE(poller->watch(pair.near(), Want::read, 8));
    EXPECT_EQ(tokensOf(wait(10s)), std::vector<uint64_t>{8});
    EXPECT_TRUE(wait().empty());
}

// Each case: what is watched, what the peer does, and whether a report comes with the end flag.
struct ReadinessCase {
    const char* what;
    Want want;
    bool peerSends, peerCloses;
    bool reported, hungUp;
};

TEST_P(Poller, ReportsWhatWasAskedForAndTellsAPeersEnd) {
    const ReadinessCase cases[] = {
        {"a quiet socket for reading", Want::read, false, false, false, false},
        {"data for reading", Want::read, true, false, true, false},
        {"a closed peer for reading", Want::read, false, true, true, true},
        {"data and a closed peer", Want::read, true, true, true, true},
        {"room for writing", Want::write, false, false, true, false},
        {"room and data for either, once", Want::readOrWrite, true, false, true, false},
    };
    for (const ReadinessCase& c : cases) {
        SocketPair pair;
        if (c.peerSends) pair.send("x");
        if (c.peerCloses) pair.closeEnd(1);
        ASSERT_TRUE(poller->watch(pair.near(), c.want, 3)) << c.what;
        const std::vector<cPoller::st_Ready> first = wait(c.reported ? 10s : 0ms);
        ASSERT_EQ(first.size(), c.reported ? 1u : 0u) << c.what;
        if (c.reported) {
            EXPECT_EQ(first[0].token, 3u) << c.what;
            EXPECT_EQ(first[0].hungUp, c.hungUp) << c.what;
        }
        EXPECT_TRUE(wait().empty()) << c.what << ": reported twice";
        poller->forget(pair.near());
    }
}

TEST_P(Poller, AForgottenSocketIsNotReportedNorIsItsReusedNumberUnderTheOldToken) {
    auto first = std::make_unique<SocketPair>();
    first->send("x");
    ASSERT_TRUE(poller->watch(first->near(), Want::read, 1));
    poller->forget(first->near());
    EXPECT_TRUE(wait().empty());
    first.reset();
    SocketPair second; // most likely the numbers just freed
    ASSERT_TRUE(poller->watch(second.near(), Want::write, 2));
    EXPECT_EQ(tokensOf(wait(10s)), std::vector<uint64_t>{2});
}

TEST_P(Poller, WakeAndWatchFromAnotherThreadEndAWaitWithoutLimit) {
    std::thread waker([this] { poller->wake(); });
    cPoller::st_Ready ready[4];
    EXPECT_EQ(poller->wait(ready, 4, std::nullopt), 0u);
    waker.join();

    // The watch may come before the wait or during it: either way the wait ends with its report.
    SocketPair pair;
    pair.send("x");
    std::thread watcher([&] { poller->watch(pair.near(), Want::read, 5); });
    int others = 0;
    EXPECT_TRUE(waitFor(5, &others));
    watcher.join();
    EXPECT_EQ(others, 0);
}

TEST_P(Poller, MoreReadySocketsThanRoomAreAllReportedOverTwoWaits) {
    SocketPair pairs[5];
    for (uint64_t at = 0; at < 5; ++at) {
        pairs[at].send("x");
        ASSERT_TRUE(poller->watch(pairs[at].near(), Want::read, 10 + at));
    }
    std::multiset<uint64_t> seen;
    for (int round = 0; round < 100 && seen.size() < 5; ++round)
        for (const cPoller::st_Ready& ready : wait(10s, 2)) seen.insert(ready.token);
    EXPECT_EQ(seen, (std::multiset<uint64_t>{10, 11, 12, 13, 14}));
    EXPECT_TRUE(wait().empty());
}

INSTANTIATE_TEST_SUITE_P(Compiled, Poller, testing::ValuesIn(compiledPollers()),
                         [](const testing::TestParamInfo<PollerKind>& info) { return std::string(info.param.name); });

} // namespace

} // namespace telvina
