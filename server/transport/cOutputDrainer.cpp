#include "cOutputDrainer.h"

#include "cClientConnection.h"

#include <stdexcept>
#include <thread>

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

void cOutputDrainer::run() {
    uint64_t ready[eventsPerWait];
    for (;;) {
        const std::size_t count = poller->wait(ready, eventsPerWait, std::nullopt);
        for (std::size_t i = 0; i < count; ++i) {
            std::shared_ptr<cClientConnection> connection;
            {
                std::lock_guard<std::mutex> guard(mutex);
                auto found = watched.find(static_cast<int>(ready[i]));
                if (found == watched.end()) continue;
                connection = std::move(found->second);
                watched.erase(found);
                // Forgotten while the connection holds its socket open: nothing else tells the
                // drainer when the socket is closed.
                poller->forget(static_cast<int>(ready[i]));
            }
            connection->writeQueued();
        }
    }
}
