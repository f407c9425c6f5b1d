// The memory of the phones' event histories at 1000 phones whose histories are full, measured as
// the heap the filled history takes (mallinfo2, bytes in use), against the bound the limits give.
#include "Benchmarks.h"

#include "cEventHistory.h"

#include <malloc.h>

#include <string>

namespace telvina {

namespace bench {

namespace {

constexpr int kPhones = 1000;
constexpr std::size_t kEvents = 1000; // the default serverEventHistory

std::size_t heapInUse() { return mallinfo2().uordblks; }

// Heap bytes that a history of kPhones phones takes after each has had twice kEvents lines of
// lineLength bytes.
double filledHistoryBytes(std::size_t lineLength) {
    const std::size_t before = heapInUse();
    {
        cEventHistory history({kEvents, std::chrono::minutes(10)});
        const auto now = cEventHistory::Clock::now();
        const std::string padding(lineLength > 40 ? lineLength - 40 : 0, 'x');
        uint64_t number = 0;
        for (std::size_t round = 0; round < 2 * kEvents; ++round) {
            ++number;
            for (int phone = 0; phone < kPhones; ++phone) {
                const std::string device = std::to_string(1000 + phone);
                const std::string line = "Delivered " + device + " newCall " + device + " 5551234" + padding;
                history.record(device, "onIncomingCall", device, "5551234", line, now, [number] { return number; });
            }
        }
        return static_cast<double>(heapInUse() - before);
    }
}

} // namespace

std::vector<st_BenchRow> runHistory(const st_BenchOptions&) {
    const double mib = 1024.0 * 1024.0;
    const double bound = static_cast<double>(kPhones) * kEvents * cEventHistory::bytesPerEvent / mib;
    return {
        {"event history, 1000 phones x 1000 events of a usual line (45 bytes) [MiB]", filledHistoryBytes(45) / mib,
         "line-text bound (1000 x 1000 x 256 bytes)", bound, "the heap the full histories take"},
        {"event history, 1000 phones, lines of 2000 bytes, full to the byte bound [MiB]",
         filledHistoryBytes(2000) / mib, "line-text bound", bound,
         "lines beyond 256 bytes on average are dropped oldest first"},
    };
}

} // namespace bench

} // namespace telvina
