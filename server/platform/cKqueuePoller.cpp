/*
 * Turns one-shot watches into kqueue filters and their events back into tokens. watch and forget
 * change the armed entry and the socket's filters together under the mutex. wait blocks without
 * the mutex, then takes it and checks each socket event against armed; a report removes the entry,
 * so further events for that socket yield nothing until it is watched again. wake only makes the
 * wake descriptor readable, which ends the wait from within the queue.
 */
#include "cKqueuePoller.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace telvina {

namespace {

constexpr std::size_t maxEvents = 256;
static_assert(sizeof(void*) >= sizeof(uint64_t), "a token travels as an event's user data");

// The pointer is only a carrier and is not dereferenced: token 7 travels as address 7, and wait
// casts it back.
void* dataOf(uint64_t token) { return reinterpret_cast<void*>(static_cast<uintptr_t>(token)); }

bool wants(cPoller::eWant want, short filter) {
    if (want == cPoller::eWant::readOrWrite) return true;
    return filter == (want == cPoller::eWant::read ? EVFILT_READ : EVFILT_WRITE);
}

// Adds the one-shot filter when want asks for it, deletes it otherwise (a re-watch may change the
// want). EV_RECEIPT returns one entry for each change and leaves pending events where they are.
void setFilter(struct kevent& change, int socket, short filter, cPoller::eWant want, uint64_t token) {
    if (wants(want, filter))
        EV_SET(&change, socket, filter, EV_ADD | EV_ENABLE | EV_ONESHOT | EV_RECEIPT, 0, 0, dataOf(token));
    else
        EV_SET(&change, socket, filter, EV_DELETE | EV_RECEIPT, 0, 0, nullptr);
}

} // namespace

cKqueuePoller::cKqueuePoller(std::string& error, eUse use) {
    if (use == eUse::anyThread) wakeUp.emplace();
    // Skipping kqueue when the wake descriptor failed keeps a later call from replacing the errno
    // that strerror reads below.
    queue = !wakeUp || wakeUp->ready() ? ::kqueue() : -1;
    struct kevent wakeFilter;
    if (wakeUp) EV_SET(&wakeFilter, wakeUp->fd(), EVFILT_READ, EV_ADD, 0, 0, nullptr);
    if (queue >= 0 && ::fcntl(queue, F_SETFD, FD_CLOEXEC) == 0 &&
        (!wakeUp || ::kevent(queue, &wakeFilter, 1, nullptr, 0, nullptr) == 0))
        return;
    error = std::strerror(errno);
    if (queue >= 0) ::close(queue);
    queue = -1;
}

cKqueuePoller::~cKqueuePoller() {
    if (queue >= 0) ::close(queue);
}

bool cKqueuePoller::watch(int socket, eWant want, uint64_t token) {
    struct kevent changes[2];
    setFilter(changes[0], socket, EVFILT_READ, want, token);
    setFilter(changes[1], socket, EVFILT_WRITE, want, token);
    std::lock_guard<std::mutex> guard(mutex);
    // Armed before the filters are, so that a wait that sees the socket ready at once finds it.
    armed[socket] = want;
    if (change(changes)) return true;
    // A refused watch must leave no entry behind, and errno is kept across erase because the
    // caller reads the reason from it.
    const int error = errno;
    armed.erase(socket);
    errno = error;
    return false;
}

void cKqueuePoller::forget(int socket) {
    struct kevent changes[2];
    EV_SET(&changes[0], socket, EVFILT_READ, EV_DELETE | EV_RECEIPT, 0, 0, nullptr);
    EV_SET(&changes[1], socket, EVFILT_WRITE, EV_DELETE | EV_RECEIPT, 0, 0, nullptr);
    // A wait may already have taken an event for this socket and be about to lock the mutex; once
    // the entry is gone it drops that event.
    std::lock_guard<std::mutex> guard(mutex);
    armed.erase(socket);
    change(changes);
}

std::size_t cKqueuePoller::wait(st_Ready* ready, std::size_t capacity,
                                std::optional<std::chrono::milliseconds> timeout) {
    struct kevent events[maxEvents];
    timespec limit{};
    if (timeout) {
        const int total = milliseconds(timeout);
        // 2500 ms becomes 2 s and 500 * 1000000 = 500000000 ns, as tv_nsec must stay below one
        // second.
        limit.tv_sec = total / 1000;
        limit.tv_nsec = static_cast<long>(total % 1000) * 1000000L;
    }
    const int wanted = static_cast<int>(std::min(capacity, maxEvents));
    // The mutex is not held here, or watch and forget would block for as long as the wait lasts. A
    // failure or a signal gives -1, which skips the loop and returns 0.
    const int reported = ::kevent(queue, nullptr, 0, events, wanted, timeout ? &limit : nullptr);
    std::lock_guard<std::mutex> guard(mutex);
    std::size_t count = 0;
    for (int i = 0; i < reported; ++i) {
        const int socket = static_cast<int>(events[i].ident);
        if (wakeUp && socket == wakeUp->fd()) {
            wakeUp->drain();
            continue;
        }
        // Forgotten, re-watched for the other direction, or the second filter of one report.
        const auto found = armed.find(socket);
        // If a socket was watched for read and another thread has since asked for write, a read
        // event taken before the change no longer matches and is dropped.
        if (found == armed.end() || !wants(found->second, events[i].filter)) continue;
        // EV_ONESHOT removed only the filter that fired; the other would stay in the queue and
        // fire later without a watch. This runs under the mutex, so it cannot delete a filter that
        // a new watch has just added.
        if (found->second == eWant::readOrWrite) dropOther(socket, events[i].filter);
        armed.erase(found);
        // EV_EOF can come while received data is still unread, so hungUp does not mean that there
        // is nothing left to read.
        const bool hungUp = (events[i].flags & (EV_EOF | EV_ERROR)) != 0;
        ready[count++] = st_Ready{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(events[i].udata)), hungUp};
    }
    return count;
}

void cKqueuePoller::wake() { wakeUp->wake(); }

bool cKqueuePoller::change(struct kevent (&changes)[2]) {
    struct kevent receipts[2];
    const int count = ::kevent(queue, changes, 2, receipts, 2, nullptr);
    if (count < 0) return false;
    for (int i = 0; i < count; ++i) {
        const int error = static_cast<int>(receipts[i].data);
        // With EV_RECEIPT a change that succeeded also carries EV_ERROR, with 0 as its data.
        // ENOENT is usual: a first watch for read also deletes a write filter that was never
        // there.
        if ((receipts[i].flags & EV_ERROR) == 0 || error == 0 || error == ENOENT) continue;
        errno = error;
        return false;
    }
    return true;
}

void cKqueuePoller::dropOther(int socket, short filter) {
    struct kevent drop;
    // The receipt is not looked at, since the other filter may have fired in the same batch and be
    // gone already.
    EV_SET(&drop, socket, filter == EVFILT_READ ? EVFILT_WRITE : EVFILT_READ, EV_DELETE | EV_RECEIPT, 0, 0, nullptr);
    struct kevent receipt;
    ::kevent(queue, &drop, 1, &receipt, 1, nullptr);
}

} // namespace telvina
