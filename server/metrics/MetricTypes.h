// The kinds of value behind the server's metrics: counters, gauges, a count over the last minute,
// a label whose values come from outside, and a histogram.
//
// Every operation is lock-free (atomics only), so any thread counts on its hot path without
// waiting for another; readers see each value as one atomic load.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace telvina {

class cCounter {
public:
    void add(uint64_t amount = 1) { value.fetch_add(amount, std::memory_order_relaxed); }
    uint64_t get() const { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value{0};
};

class cGauge {
public:
    void add(int64_t amount) { value.fetch_add(amount, std::memory_order_relaxed); }
    void set(int64_t newValue) { value.store(newValue, std::memory_order_relaxed); }
    int64_t get() const { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value{0};
};

// A moment as seconds since the Unix epoch; 0 until it is first set. A reader that sees a time
// also sees what the writer set before it.
class cTimestamp {
public:
    void set(double seconds) { value.store(seconds, std::memory_order_release); }
    double get() const { return value.load(std::memory_order_acquire); }

private:
    std::atomic<double> value{0};
};

// How many events happened in the last 60 seconds: one bucket per second of the minute, each
// holding its second and its count in one atomic word, so a bucket of an older minute is
// recognised and restarted without a lock.
class cMinuteWindow {
public:
    void add() { addAt(secondNow()); }
    uint64_t lastMinute() const { return totalAt(secondNow()); }

    // The same with the second given, for a test that moves time itself.
    void addAt(uint64_t second);
    uint64_t totalAt(uint64_t second) const;

    static uint64_t secondNow();

private:
    static constexpr unsigned countBits = 24;
    static constexpr uint64_t countMask = (uint64_t{1} << countBits) - 1;
    std::array<std::atomic<uint64_t>, 60> buckets{};
};

// Counts per label value where the values come from outside (a phone's own action word): at most
// `capacity` distinct values are kept, each valid UTF-8 of at most maxValueLength bytes; every
// other value, and the word "other" itself, is counted under "other". Slots fill in order and a
// value is claimed only after every earlier slot was seen ready and different, so no value is
// ever kept twice.
class cCappedLabel {
public:
    static constexpr std::size_t capacity = 32;
    static constexpr std::size_t maxValueLength = 64;
    static constexpr std::string_view otherValue = "other";

    void count(std::string_view value);
    // Calls visit(value, count) for every kept value, then for "other" when it was counted.
    template <typename Visit>
    void forEach(Visit visit) const {
        for (const st_Slot& slot : slots) {
            if (slot.state.load(std::memory_order_acquire) != ready) break;
            visit(std::string_view(slot.value), slot.counter.get());
        }
        if (other.get() > 0) visit(otherValue, other.get());
    }

    static bool keepable(std::string_view value);

private:
    enum : int { empty = 0, claiming = 1, ready = 2 };
    struct st_Slot {
        std::atomic<int> state{empty};
        std::string value; // written once by the claiming thread before state becomes ready
        cCounter counter;
    };
    std::array<st_Slot, capacity> slots;
    cCounter other;
};

// Durations in buckets of upper bounds in seconds, with their count and sum.
class cHistogram {
public:
    static constexpr std::array<double, 10> bounds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

    void observe(std::chrono::microseconds duration);
    // Observations of at most bounds[index] seconds (cumulative, as the format wants them).
    uint64_t cumulativeCount(std::size_t index) const;
    uint64_t count() const { return total.get(); }
    double sumSeconds() const { return static_cast<double>(sumMicroseconds.get()) / 1e6; }

private:
    std::array<cCounter, bounds.size()> perBucket; // observations in (bounds[i-1], bounds[i]]
    cCounter total;
    cCounter sumMicroseconds;
};

} // namespace telvina
