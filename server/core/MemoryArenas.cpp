#include "MemoryArenas.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace telvina {

void boundMallocArenas() {
#if defined(__GLIBC__)
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, mallocArenas);
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, mappedBlockBytes);
#endif
}

void returnFreeMemory() {
#if defined(__GLIBC__)
    using Clock = std::chrono::steady_clock;
    static std::atomic<Clock::rep> lastTrim{0};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = lastTrim.load();
    if (last != 0 && now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count()) return;
    if (!lastTrim.compare_exchange_strong(last, now)) return; // another thread trims now
    malloc_trim(0);
#endif
}

} // namespace telvina
