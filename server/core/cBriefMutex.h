// A mutex for short critical sections that many threads enter at once, such as those that every
// phone report passes on its way (one per accept loop): a thread that finds it held tries again for
// a moment before it sleeps (glibc's adaptive mutex), so that the holder's unlock seldom has to wake
// a sleeper, a system call each. Lockable: std::lock_guard and std::unique_lock take it.
//
// Threads: any; it is its own guard.
#pragma once

#include <pthread.h>

namespace telvina {

class cBriefMutex {
public:
    cBriefMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
        pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~cBriefMutex() { pthread_mutex_destroy(&mutex); }
    cBriefMutex(const cBriefMutex&) = delete;
    cBriefMutex& operator=(const cBriefMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex); }
    bool try_lock() { return pthread_mutex_trylock(&mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex); }

private:
    pthread_mutex_t mutex;
};

} // namespace telvina
