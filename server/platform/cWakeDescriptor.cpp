#include "cWakeDescriptor.h"

#include "OsSockets.h"

#ifdef __linux__
#include <sys/eventfd.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace telvina {

cWakeDescriptor::cWakeDescriptor() {
#ifdef __linux__
    readEnd = writeEnd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
    int ends[2];
    if (!os::openPipe(ends)) return;
    readEnd = ends[0];
    writeEnd = ends[1];
#endif
}

cWakeDescriptor::~cWakeDescriptor() {
    if (writeEnd >= 0 && writeEnd != readEnd) ::close(writeEnd);
    if (readEnd >= 0) ::close(readEnd);
}

cWakeDescriptor::cWakeDescriptor(cWakeDescriptor&& other) noexcept
    : readEnd(std::exchange(other.readEnd, -1)), writeEnd(std::exchange(other.writeEnd, -1)) {}

void cWakeDescriptor::wake() {
    // Eight bytes is what an eventfd takes; a pipe that is full is readable already.
    const std::uint64_t one = 1;
    while (::write(writeEnd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void cWakeDescriptor::drain() {
    std::uint64_t wakes[16];
    for (;;) {
        const ssize_t got = ::read(readEnd, wakes, sizeof wakes);
        if (got < 0 && errno == EINTR) continue;
        // An eventfd gives all its wakes in one read; a pipe is empty once a read gives less.
        if (got < static_cast<ssize_t>(sizeof wakes) || readEnd == writeEnd) return;
    }
}

} // namespace telvina
