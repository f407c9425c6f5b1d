// SMutex's numbered conditions and SThread's start and join.
#include "SMutex.h"
#include "SThread.h"
#include "SUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace telvina {

using namespace std::chrono_literals;

TEST(SMutex, UnknownConditionNumbersAreRefused) {
    SMutex mutex;
    ASSERT_EQ(mutex.lock(), 0);
    EXPECT_EQ(mutex.waitUntil(7, createTimeout(0.01f)), 2412);
    EXPECT_EQ(mutex.signal(7), 2412);
    EXPECT_EQ(mutex.addCondition(7), 0);
    EXPECT_EQ(mutex.addCondition(7), 0);
    EXPECT_EQ(mutex.signal(7), 0); // nobody waits: nothing to wake
    EXPECT_EQ(mutex.waitUntil(7, createTimeout(0.02f)), -3259);
    EXPECT_EQ(mutex.unlock(), 0);
}

TEST(SMutex, SignalWakesTheWaiterOfItsCondition) {
    SMutex mutex;
    mutex.addCondition(0);
    mutex.addCondition(1);
    bool waiting = false, ready = false; // guarded by mutex
    int waitResult = -1;
    std::thread waiter([&] {
        mutex.lock();
        waiting = true;
        do waitResult = mutex.waitUntil(1, createTimeout(30.0f));
        while (!ready && waitResult == 0);
        mutex.unlock();
    });
    // Once the flag is seen under the lock, the waiter is inside its wait.
    for (;;) {
        mutex.lock();
        if (waiting) break;
        mutex.unlock();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(mutex.signal(0), 0);
    ready = true;
    EXPECT_EQ(mutex.signal(1), 0);
    mutex.unlock();
    waiter.join();
    EXPECT_EQ(waitResult, 0); // woken, long before its time limit
}

TEST(SMutex, LockerHoldsForItsScope) {
    SMutex mutex;
    std::atomic<bool> entered{false};
    std::thread other;
    {
        SMutexLocker hold(mutex);
        ASSERT_EQ(hold.error(), 0);
        other = std::thread([&] {
            SMutexLocker inner(mutex);
            entered = true;
        });
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(entered);
    }
    other.join();
    EXPECT_TRUE(entered);
}

namespace {

void* recordArgument(void* argument) {
    std::this_thread::sleep_for(20ms);
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return nullptr;
}

} // namespace

TEST(SThread, StartRunsTheFunctionAndJoinWaitsForIt) {
    std::atomic<int> runs{0};
    SThread thread;
    EXPECT_FALSE(thread.running());
    EXPECT_EQ(thread.join(), 0);
    ASSERT_EQ(thread.start(recordArgument, &runs), 0);
    EXPECT_TRUE(thread.running());
    ASSERT_EQ(thread.start(recordArgument, &runs), 0); // the first is joined, not cancelled
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(thread.join(), 0);
    EXPECT_FALSE(thread.running());
    EXPECT_EQ(runs, 2);
}

TEST(SThread, DestructorJoins) {
    std::atomic<int> runs{0};
    {
        SThread thread;
        ASSERT_EQ(thread.start(recordArgument, &runs), 0);
    }
    EXPECT_EQ(runs, 1);
}

} // namespace telvina
