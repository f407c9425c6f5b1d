/*
 * Builds numbered conditions on one pthread mutex and records which number is being waited on, so
 * that a signal without a waiter is skipped. pthread results pass through ReadERRNO.
 */
#include "SMutex.h"

#include "SErrors.h"
#include "SUtils.h"

#include <cerrno>

namespace telvina {

SMutex::SMutex() { pthread_mutex_init(&mutex, nullptr); }

SMutex::~SMutex() {
    for (auto& entry : conditions) pthread_cond_destroy(&entry.second);
    pthread_mutex_destroy(&mutex);
}

int SMutex::lock() { return ReadERRNO(pthread_mutex_lock(&mutex)); }

int SMutex::unlock() { return ReadERRNO(pthread_mutex_unlock(&mutex)); }

int SMutex::addCondition(uint16_t n) {
    if (conditions.count(n)) return 0;
    // The condition is initialised where it stays: a pthread condition must not be copied.
    auto slot = conditions.try_emplace(n).first;
    int rc = pthread_cond_init(&slot->second, nullptr);
    // A condition that failed to initialise must not stay in the map, where waits would find it
    // and the destructor would destroy it.
    if (rc != 0) conditions.erase(slot);
    return ReadERRNO(rc);
}

int SMutex::waitUntil(uint16_t n, const timespec& deadline) {
    auto found = conditions.find(n);
    if (found == conditions.end()) return kErrUnknownCondition;
    // Set before the wait releases the mutex and cleared once it is held again, so signal sees a
    // consistent value.
    waitedOn = n;
    int rc = pthread_cond_timedwait(&found->second, &mutex, &deadline);
    waitedOn = -1;
    return ReadERRNO(rc);
}

int SMutex::signal(uint16_t n) {
    auto found = conditions.find(n);
    if (found == conditions.end()) return kErrUnknownCondition;
    if (waitedOn != n) return 0;
    return ReadERRNO(pthread_cond_signal(&found->second));
}

} // namespace telvina
