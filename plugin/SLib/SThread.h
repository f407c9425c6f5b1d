// SThread: one POSIX thread that is started and later joined, never cancelled (a cancelled thread
// could leave a lock held for ever). Its owner makes the thread's function return (for a socket
// reader: shuts the socket down) before it joins or destroys the SThread.
// Used by one owning thread; the started thread never touches its SThread.
#pragma once

#include <pthread.h>

namespace telvina {

class SThread {
public:
    using Function = void* (*)(void*);

    SThread() = default;
    ~SThread(); // joins a thread that has not been joined
    SThread(const SThread&) = delete;
    SThread& operator=(const SThread&) = delete;

    // Joins an earlier thread that has not been joined, then starts function(argument).
    // Returns the thread library's result unchanged (0 on success).
    int start(Function function, void* argument);
    // Waits for the thread to end; 0 when there was none. Returns the thread library's result.
    int join();
    // True from a successful start until the thread has been joined.
    bool running() const { return started; }

private:
    pthread_t handle{};
    bool started = false;
};

} // namespace telvina
