/*
 * Runs one detached thread that resumes writing for connections handed to it in two ways. watch
 * parks a connection under its socket number until the poller reports it writable, and carryOn
 * queues it for the next paced round. The shared pointers in watched and carried keep the
 * connections alive meanwhile. Each writeQueued call is made with mutex released, so it may hand
 * the connection back through watch or carryOn without deadlock.
 */
#include "cOutputDrainer.h"

#include "cClientConnection.h"

#include <stdexcept>
#include <thread>

namespace telvina {

namespace {

constexpr std::size_t eventsPerWait = 64;

} // namespace

cOutputDrainer& cOutputDrainer::instance() {
    // Never destroyed: its thread runs until the process ends.
    static cOutputDrainer* drainer = new cOutputDrainer();
    return *drainer;
}

cOutputDrainer::cOutputDrainer() {
    std::string error;
    poller = cPoller::create(error);
    // The thread uses poller unchecked, so it must exist before the thread starts. A throw here
    // leaves the static in instance unset, and the next call tries again.
    if (!poller) throw std::runtime_error("The output drainer cannot watch sockets: " + error);
    std::thread([this] { run(); }).detach();
}

bool cOutputDrainer::watch(std::shared_ptr<cClientConnection> connection) {
    const int fd = connection->socket();
    std::lock_guard<std::mutex> guard(mutex);
    watched[fd] = std::move(connection);
    // One-shot: each wake-up hands the writer role back to exactly one writeQueued.
    if (poller->watch(fd, cPoller::eWant::write, static_cast<uint64_t>(fd))) return true;
    watched.erase(fd);
    return false;
}

void cOutputDrainer::carryOn(std::shared_ptr<cClientConnection> connection) {
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        first = carried.empty();
        carried.push_back(std::move(connection));
    }
    // Only the first entry needs a wake: the thread may be waiting without limit while the list is
    // empty, but with entries there its wait is bounded.
    if (first) poller->wake();
}

void cOutputDrainer::writeCarried() {
    std::vector<std::shared_ptr<cClientConnection>> turn;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Swapping empties the list first, so a connection carried on again during this round
        // waits for the next one.
        turn.swap(carried);
    }
    for (const std::shared_ptr<cClientConnection>& connection : turn)
        connection->writeQueued(cClientConnection::eWriteOn::once);
}

void cOutputDrainer::run() {
    cPoller::st_Ready ready[eventsPerWait];
    auto nextRound = std::chrono::steady_clock::now();
    for (;;) {
        bool carrying = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
            carrying = !carried.empty();
        }
        const auto now = std::chrono::steady_clock::now();
        // Clamped because a round may be overdue. Rounding up turns 0.4 ms left into a 1 ms wait;
        // rounding down would give 0 and spin until the round is due.
        const auto left = std::max(nextRound - now, std::chrono::steady_clock::duration::zero());
        const std::optional<std::chrono::milliseconds> wait =
            carrying ? std::optional(std::chrono::ceil<std::chrono::milliseconds>(left)) : std::nullopt;
        const std::size_t count = poller->wait(ready, eventsPerWait, wait);
        for (std::size_t i = 0; i < count; ++i) writeReady(ready[i].token);
        if (!carrying || std::chrono::steady_clock::now() < nextRound) continue;
        // The lines of a burst gather between two rounds, and go out together.
        nextRound = std::chrono::steady_clock::now() + carryPace;
        writeCarried();
    }
}

void cOutputDrainer::writeReady(uint64_t token) {
    std::shared_ptr<cClientConnection> connection;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = watched.find(static_cast<int>(token));
        if (found == watched.end()) return;
        connection = std::move(found->second);
        watched.erase(found);
        // Forgotten while the connection holds its socket open: nothing else tells the drainer
        // when the socket is closed.
        poller->forget(static_cast<int>(token));
    }
    connection->writeQueued();
}

} // namespace telvina
