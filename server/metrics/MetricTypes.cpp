/*
 * Counts events from many threads without locks, as totals over a minute, per outside label value
 * and per duration bucket. The window packs a second and its count into one atomic word and
 * retries when another thread changed it. A label slot moves from empty through claiming to ready,
 * and its string is read only once it is ready.
 */
#include "MetricTypes.h"

#include <unicode/utf8.h>

#include <thread>

namespace telvina {

uint64_t cMinuteWindow::secondNow() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

void cMinuteWindow::addAt(uint64_t second) {
    // Seconds 65 and 125 share bucket 5. At 125 the stored second no longer matches, so the count
    // restarts at 1.
    std::atomic<uint64_t>& bucket = buckets[second % buckets.size()];
    uint64_t seen = bucket.load(std::memory_order_relaxed);
    for (;;) {
        const bool sameSecond = (seen >> countBits) == second;
        const uint64_t count = sameSecond ? seen & countMask : 0;
        if (count == countMask) return; // a count this high in one second is kept at its ceiling
        const uint64_t next = (second << countBits) | (count + 1);
        if (bucket.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return;
    }
}

uint64_t cMinuteWindow::totalAt(uint64_t second) const {
    uint64_t total = 0;
    for (const std::atomic<uint64_t>& bucket : buckets) {
        const uint64_t word = bucket.load(std::memory_order_relaxed);
        const uint64_t bucketSecond = word >> countBits;
        // At second 125 this adds the buckets of seconds 66 to 125. The first test keeps a later
        // second from wrapping the unsigned subtraction.
        if (bucketSecond <= second && second - bucketSecond < buckets.size()) total += word & countMask;
    }
    return total;
}

bool cCappedLabel::keepable(std::string_view value) {
    if (value.empty() || value.size() > maxValueLength || value == otherValue) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    const int32_t length = static_cast<int32_t>(value.size());
    for (int32_t at = 0; at < length;) {
        UChar32 character = 0;
        // U8_NEXT gives a negative character for malformed UTF-8, so the test below refuses that
        // too.
        U8_NEXT(bytes, at, length, character);
        // Control characters are valid UTF-8 but have no place in a label an operator reads.
        if (character < 0x20 || character == 0x7f) return false;
    }
    return true;
}

void cCappedLabel::count(std::string_view value) {
    if (!keepable(value)) {
        other.add();
        return;
    }
    for (st_Slot& slot : slots) {
        int state = slot.state.load(std::memory_order_acquire);
        for (;;) {
            if (state == ready) break;
            if (state == empty) {
                if (slot.state.compare_exchange_strong(state, claiming, std::memory_order_acquire)) {
                    slot.value.assign(value);
                    // Counted before the slot becomes ready, so forEach never shows a kept value
                    // with a count of 0.
                    slot.counter.add();
                    slot.state.store(ready, std::memory_order_release);
                    return;
                }
                continue; // state now holds what another thread made of the slot
            }
            // Another thread is writing its value into this slot; it may be this very value.
            std::this_thread::yield();
            state = slot.state.load(std::memory_order_acquire);
        }
        if (slot.value == value) {
            slot.counter.add();
            return;
        }
    }
    other.add();
}

void cHistogram::observe(std::chrono::microseconds duration) {
    const double seconds = static_cast<double>(duration.count()) / 1e6;
    // 0.3 s goes to index 3 (bound 0.5) alone; cumulativeCount adds up the lower buckets. Above 60
    // s only the total and the sum grow.
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (seconds <= bounds[i]) {
            perBucket[i].add();
            break;
        }
    }
    total.add();
    sumMicroseconds.add(duration.count() > 0 ? static_cast<uint64_t>(duration.count()) : 0);
}

uint64_t cHistogram::cumulativeCount(std::size_t index) const {
    uint64_t sum = 0;
    for (std::size_t i = 0; i <= index && i < perBucket.size(); ++i) sum += perBucket[i].get();
    return sum;
}

} // namespace telvina
