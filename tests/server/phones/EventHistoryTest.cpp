// The bounds of a phone's event history (count, age, bytes) and what a resuming client is told,
// and the order of its lines when notifications of one phone come in on many threads at once.
#include "cEventHistory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace telvina {

namespace {

using namespace std::chrono_literals;
using Clock = cEventHistory::Clock;

void recordLines(cEventHistory& history, uint64_t first, uint64_t last, std::size_t length, Clock::time_point at) {
    for (uint64_t n = first; n <= last; ++n)
        history.record("201", "onRawEvent", "201", "555", std::string(length, 'x'), at, [n] { return n; });
}

std::vector<uint64_t> numbersOf(const st_Replay& replay) {
    std::vector<uint64_t> numbers;
    for (const st_StoredEvent& event : replay.events) numbers.push_back(event.number);
    return numbers;
}

struct st_BoundCase {
    const char* name;
    st_EventHistoryLimits limits;
    std::size_t lineLength;
    std::chrono::minutes askedLater; // how long after the lines the client resumes
    uint64_t lost;
    std::vector<uint64_t> replayed;
};

void PrintTo(const st_BoundCase& c, std::ostream* out) { *out << c.name; }

class HistoryBounds : public ::testing::TestWithParam<st_BoundCase> {};

// Ten lines (1 to 10); the client saw up to 2.
TEST_P(HistoryBounds, WhatFallsOutIsCountedAsLost) {
    const st_BoundCase& c = GetParam();
    cEventHistory history(c.limits);
    const Clock::time_point start = Clock::now();
    recordLines(history, 1, 10, c.lineLength, start);
    st_Replay replay;
    history.resume("201", 2, start + c.askedLater, [&replay](const st_Replay& r) { replay = r; });
    EXPECT_EQ(replay.lost, c.lost);
    EXPECT_EQ(numbersOf(replay), c.replayed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HistoryBounds,
    ::testing::Values(st_BoundCase{"allKept", {100, 10min}, 40, 0min, 0, {3, 4, 5, 6, 7, 8, 9, 10}},
                      st_BoundCase{"countBound", {4, 10min}, 40, 0min, 4, {7, 8, 9, 10}},
                      st_BoundCase{"tooOld", {100, 10min}, 40, 11min, 8, {}},
                      // Four lines of 300 bytes would pass the 4 x 256 bytes the history may take: three stay.
                      st_BoundCase{"byteBound", {4, 10min}, 300, 0min, 5, {8, 9, 10}},
                      st_BoundCase{"nothingKept", {0, 10min}, 40, 0min, 8, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The number is taken and the line delivered under the device's lock: however the threads run,
// the history holds the lines in the order of their numbers.
TEST(HistoryOrder, ConcurrentNotificationsOfOnePhoneAreKeptInNumberOrder) {
    cEventHistory history({100000, 10min});
    std::atomic<uint64_t> counter{0};
    std::vector<std::thread> phones;
    for (int t = 0; t < 8; ++t)
        phones.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                history.record("201", "onIncomingCall", "201", "555", "Delivered", Clock::now(),
                               [&counter] { return counter.fetch_add(1) + 1; });
        });
    std::vector<uint64_t> seenDuring;
    history.resume("201", 0, Clock::now(), [&](const st_Replay& replay) { seenDuring = numbersOf(replay); });
    for (std::thread& phone : phones) phone.join();
    for (std::size_t i = 0; i < seenDuring.size(); ++i) EXPECT_EQ(seenDuring[i], i + 1);
    st_Replay all;
    history.resume("201", 0, Clock::now(), [&all](const st_Replay& r) { all = r; });
    ASSERT_EQ(all.events.size(), 4000u);
    for (std::size_t i = 0; i < all.events.size(); ++i) ASSERT_EQ(all.events[i].number, i + 1);
}

} // namespace

} // namespace telvina
