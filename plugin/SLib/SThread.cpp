/*
 * Tracks with one flag whether a handle still needs joining; a failed create leaves it false, so
 * join then returns 0.
 */
#include "SThread.h"

namespace telvina {

SThread::~SThread() { join(); }

int SThread::start(Function function, void* argument) {
    join();
    int rc = pthread_create(&handle, nullptr, function, argument);
    started = rc == 0;
    return rc;
}

int SThread::join() {
    if (!started) return 0;
    started = false;
    return pthread_join(handle, nullptr);
}

} // namespace telvina
