#include "cSessionPool.h"

#include "MemoryArenas.h"
#include "OsProcess.h"

#include <openssl/crypto.h>

#include <pthread.h>

#include <algorithm>

namespace telvina {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t stackFactor = 8;
#else
constexpr std::size_t stackFactor = 1;
#endif

// How long a thread without a job waits for the next one.
constexpr std::chrono::seconds threadIdleLifetime{10};

// The processors this process may run on (fewer than the machine's when it is pinned).
std::size_t usableProcessors() { return os::usableProcessors().value_or(1); }

// Lines take little time each; a few threads per processor cover one that is descheduled or
// writes a log line.
std::size_t linesBound() { return std::clamp<std::size_t>(2 * usableProcessors(), 4, 32); }

// The requests that may wait at once for their phones or their provider before more queue.
constexpr std::size_t waitsBound = 256;

} // namespace

const std::size_t cSessionPool::stackSize = 1024 * 1024 * stackFactor;

cSessionPool::cSessionPool(std::size_t bound, std::chrono::milliseconds lifetime)
    : maxThreads(std::max<std::size_t>(bound, 1)), idleLifetime(lifetime) {}

cSessionPool& cSessionPool::lines() {
    static cSessionPool* pool = new cSessionPool(linesBound(), threadIdleLifetime);
    return *pool;
}

cSessionPool& cSessionPool::waits() {
    static cSessionPool* pool = new cSessionPool(waitsBound, threadIdleLifetime);
    return *pool;
}

bool cSessionPool::run(Job job) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        jobs.push_back(std::move(job));
        if (idleThreads >= jobs.size() || threads >= maxThreads) {
            // An idle thread takes it now, or the first busy one that comes free.
            if (idleThreads > 0) arrived.notify_one();
            return true;
        }
        ++threads;
    }
    if (startThread()) return true;
    std::lock_guard<std::mutex> guard(mutex);
    --threads;
    // Another thread runs it later, unless the pool has none.
    if (threads > 0) return true;
    jobs.pop_back();
    return false;
}

bool cSessionPool::startThread() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, stackSize);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, &cSessionPool::threadMain, this) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

void* cSessionPool::threadMain(void* pool) {
    static_cast<cSessionPool*>(pool)->serve();
    return nullptr;
}

void cSessionPool::serve() {
    std::unique_lock<std::mutex> guard(mutex);
    for (;;) {
        ++idleThreads;
        const bool got = arrived.wait_for(guard, idleLifetime, [this] { return !jobs.empty(); });
        --idleThreads;
        if (!got) {
            --threads;
            guard.unlock();
            returnFreeMemory();
            return;
        }
        Job job = std::move(jobs.front());
        jobs.pop_front();
        ++runningJobs;
        guard.unlock();
        job();
        job = nullptr; // the job's captures go before the thread waits again
        guard.lock();
        if (jobs.empty()) {
            // A thread about to idle holds no TLS state (such as its error queue) that the
            // library would free at exit under its feet; busy, it keeps it for the next job.
            guard.unlock();
            OPENSSL_thread_stop();
            guard.lock();
        }
        --runningJobs;
    }
}

bool cSessionPool::idle() {
    std::lock_guard<std::mutex> guard(mutex);
    return jobs.empty() && runningJobs == 0;
}

} // namespace telvina
