#include "cSubscriberTable.h"

#include "Metrics.h"

#include <algorithm>
#include <mutex>

namespace telvina {

namespace {

bool isDead(const cSubscriberTable::st_Subscriber& entry) { return !entry.connection || entry.connection->closed(); }

} // namespace

cSubscriberTable::cSubscriberTable(std::shared_ptr<LogWriter> writer) : log(std::move(writer)) {}

void cSubscriberTable::setSubscriber(const std::string& extension, cClientConnection* connection) {
    connection->noteSubscribed();
    std::shared_ptr<cClientConnection> owner = connection->shared_from_this();
    std::unique_lock<std::shared_mutex> guard(tableMutex);
    std::list<st_Subscriber>& entries = subscribers[extension];
    entries.remove_if(isDead);
    // One entry per connection and extension: a repeated MonitorStart must neither grow the table
    // nor multiply every event line that reaches the client.
    const bool held = std::any_of(entries.begin(), entries.end(), [connection](const st_Subscriber& entry) {
        return entry.connection.get() == connection;
    });
    if (!held) entries.emplace_back(std::move(owner));
}

bool cSubscriberTable::unsetSubscriber(const std::string& extension, cClientConnection* connection) {
    std::list<st_Subscriber> removed; // the connections are released after the lock
    std::unique_lock<std::shared_mutex> guard(tableMutex);
    auto found = subscribers.find(extension);
    if (found == subscribers.end()) return false;
    std::list<st_Subscriber>& entries = found->second;
    for (auto entry = entries.begin(); entry != entries.end();) {
        auto next = std::next(entry);
        if (entry->connection.get() == connection || isDead(*entry)) removed.splice(removed.end(), entries, entry);
        entry = next;
    }
    if (entries.empty()) subscribers.erase(found);
    return true;
}

std::vector<std::string> cSubscriberTable::getExtensions(cClientConnection* connection) const {
    std::vector<std::string> extensions;
    // A phone's report, say: nothing to look for among every client's subscriptions.
    if (!connection->everSubscribed()) return extensions;
    std::shared_lock<std::shared_mutex> guard(tableMutex);
    for (const auto& [extension, entries] : subscribers)
        for (const st_Subscriber& entry : entries)
            if (entry.connection.get() == connection) extensions.push_back(extension);
    return extensions;
}

bool cSubscriberTable::isSubscribed(const std::string& extension, cClientConnection* connection) const {
    std::shared_lock<std::shared_mutex> guard(tableMutex);
    auto found = subscribers.find(extension);
    if (found == subscribers.end()) return false;
    for (const st_Subscriber& entry : found->second)
        if (entry.connection.get() == connection && !entry.connection->closed()) return true;
    return false;
}

cSubscriberTable::Connections cSubscriberTable::subscribersOf(const std::string& extension) const {
    Connections connections;
    std::shared_lock<std::shared_mutex> guard(tableMutex);
    auto found = subscribers.find(extension);
    if (found == subscribers.end()) return connections;
    for (const st_Subscriber& entry : found->second) connections.push_back(entry.connection);
    return connections;
}

void cSubscriberTable::deliver(const std::string& extension, const Connections& connections,
                               const st_EventTexts& texts) const {
    for (const std::shared_ptr<cClientConnection>& connection : connections) {
        if (connection->closed()) continue; // failed before: reported then
        if (!connection->takesEventsOf(extension)) continue;
        noteDelivery(extension, connection->queueEvent(texts.forClient(*connection)));
    }
}

void cSubscriberTable::fanOut(const std::string& extension, const st_EventTexts& texts) const {
    deliver(extension, subscribersOf(extension), texts);
}

void cSubscriberTable::noteDelivery(const std::string& extension, cClientConnection::eQueued result) const {
    metrics().countDelivery(result == cClientConnection::eQueued::queued);
    if (result == cClientConnection::eQueued::queued) return;
    log->write("[WARNING] Couldn't send notification from " + extension, "Unknown");
    log->write(eLogLevel::warning,
               result == cClientConnection::eQueued::overflowed
                   ? "The client did not read its lines: more than " +
                         std::to_string(cClientConnection::defaultOutputLimit) +
                         " bytes waited for it, so it was disconnected."
                   : std::string("The client has gone."),
               "Unknown");
}

} // namespace telvina
