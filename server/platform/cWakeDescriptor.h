// A descriptor that one thread makes readable to wake another out of its poll, epoll or kqueue
// wait: an eventfd where the system has one, else a pipe. It stays readable from the first wake
// until drain, however many wakes came in between.
//
// Threads: wake from any thread; drain from the thread that waits on fd; fd is fixed for the
// descriptor's life (moving hands it on).
#pragma once

namespace telvina {

class cWakeDescriptor {
public:
    // Check ready(); errno tells why it is not.
    cWakeDescriptor();
    ~cWakeDescriptor();
    cWakeDescriptor(cWakeDescriptor&& other) noexcept;
    cWakeDescriptor& operator=(cWakeDescriptor&&) = delete;
    cWakeDescriptor(const cWakeDescriptor&) = delete;
    cWakeDescriptor& operator=(const cWakeDescriptor&) = delete;

    bool ready() const { return readEnd >= 0; }
    // The end to watch for reading.
    int fd() const { return readEnd; }
    void wake();
    // Takes back every wake so far; fd is no longer readable until the next.
    void drain();

private:
    int readEnd = -1;
    int writeEnd = -1; // readEnd itself for an eventfd
};

} // namespace telvina
