// SMutex: a mutex with numbered condition variables and timed waits; SMutexLocker: holds one
// for a scope. Every operation returns a plug-in error number (0 on success, system errors mapped
// by ReadERRNO, a time-out as -3259, an unknown condition number as 2412).
//
// Any thread may lock and unlock. The condition table and the waited-on number are guarded by the
// mutex itself: waitUntil and signal are called with the mutex held, addCondition before the mutex is
// shared between threads or with it held. One thread at a time waits on an SMutex.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <pthread.h>

namespace telvina {

class SMutex {
public:
    SMutex();
    ~SMutex();
    SMutex(const SMutex&) = delete;
    SMutex& operator=(const SMutex&) = delete;

    int lock();
    int unlock();

    // Creates condition n unless it exists.
    int addCondition(uint16_t n);
    // Waits on condition n until the absolute deadline from createTimeout (the mutex is released
    // while waiting). May also return 0 early without a signal; callers test their state again.
    int waitUntil(uint16_t n, const timespec& deadline);
    // Wakes the waiter of condition n; does nothing (and returns 0) when nobody waits on n.
    int signal(uint16_t n);

private:
    pthread_mutex_t mutex;
    std::map<uint16_t, pthread_cond_t> conditions; // guarded by mutex
    int waitedOn = -1;                             // guarded by mutex; -1 when no wait is in progress
};

// Locks an SMutex for the life of the object.
class SMutexLocker {
public:
    explicit SMutexLocker(SMutex& m) : mutex(m), result(m.lock()) {}
    ~SMutexLocker() {
        if (result == 0) mutex.unlock();
    }
    SMutexLocker(const SMutexLocker&) = delete;
    SMutexLocker& operator=(const SMutexLocker&) = delete;

    // 0 when the mutex is held.
    int error() const { return result; }

private:
    SMutex& mutex;
    int result;
};

} // namespace telvina
