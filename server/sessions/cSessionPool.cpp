#include "cSessionPool.h"

#include "MemoryArenas.h"

#include <pthread.h>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t stackFactor = 8;
#else
constexpr std::size_t stackFactor = 1;
#endif

// How long a thread without a session waits for the next one.
constexpr std::chrono::seconds threadIdleLifetime{10};

} // namespace

const std::size_t cSessionPool::stackSize = 1024 * 1024 * stackFactor;

cSessionPool::cSessionPool(std::chrono::milliseconds lifetime) : idleLifetime(lifetime) {}

cSessionPool& cSessionPool::instance() {
    static cSessionPool* pool = new cSessionPool(threadIdleLifetime);
    return *pool;
}

bool cSessionPool::start(Session session) {
    bool idleThreadTakesIt = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        jobs.push_back(std::move(session));
        idleThreadTakesIt = idleThreads >= jobs.size();
    }
    if (idleThreadTakesIt) {
        arrived.notify_one(); // after the unlock, so the woken thread does not wait for the mutex
        return true;
    }
    if (startThread()) return true;
    // Without a new thread, the newest session (this one: only the accept thread queues) waits
    // for no one; unless a thread that came free took it meanwhile, it is dropped.
    std::lock_guard<std::mutex> guard(mutex);
    if (jobs.size() <= idleThreads) {
        arrived.notify_one();
        return true;
    }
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
            guard.unlock();
            returnFreeMemory();
            return;
        }
        Session session = std::move(jobs.front());
        jobs.pop_front();
        ++runningSessions;
        guard.unlock();
        session();
        session = nullptr; // the session's captures go before the thread waits again
        guard.lock();
        --runningSessions;
    }
}

bool cSessionPool::idle() {
    std::lock_guard<std::mutex> guard(mutex);
    return jobs.empty() && runningSessions == 0;
}
