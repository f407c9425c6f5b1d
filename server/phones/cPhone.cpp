// The registry's tables: phone look-up and replacement, per-extension values, subscribers.
#include "cPhone.h"

#include "Metrics.h"

#include <mutex>

cPhone::cPhone(PhoneTable table, std::shared_ptr<LogWriter> writer) : log(std::move(writer)), phones(std::move(table)) {
    // Each configured phone starts with a count of zero. No lock is taken, because no other thread
    // can reach the object during construction; resolveSenders below takes the lock itself.
    for (const auto& entry : phones) eventLineCounts.try_emplace(entry.first, 0);
    metrics().setPhonesConfigured(phones.size());
    resolveSenders();
}

std::optional<cPhone::st_PhoneSettings> cPhone::findPhone(const std::string& extension) const {
    std::shared_lock<std::shared_mutex> guard(registryMutex);
    auto found = phones.find(extension);
    if (found == phones.end()) return std::nullopt;
    // A copy, so the caller can use it after the lock while replacePhone overwrites the entry.
    return found->second;
}

void cPhone::replacePhone(const std::string& extension, const st_PhoneSettings& settings) {
    // Resolved before the lock is taken, so that a slow look-up does not hold up the threads that
    // use the registry.
    std::vector<st_Address> addresses = resolveHost(settings.ipAddress);
    std::unique_lock<std::shared_mutex> guard(registryMutex);
    phones.insert_or_assign(extension, settings);
    // Leaves the count of a known phone as it is: a phone at 41 stays at 41 when its settings are
    // replaced, so its line numbers do not start again. Only a new extension gets 0.
    eventLineCounts.try_emplace(extension, 0);
    metrics().setPhonesConfigured(phones.size());
    senderAddresses.insert_or_assign(extension, std::move(addresses));
}

std::optional<std::string> cPhone::phoneAddress(const std::string& extension) const {
    std::shared_lock<std::shared_mutex> guard(registryMutex);
    auto found = phones.find(extension);
    if (found == phones.end()) return std::nullopt;
    return found->second.ipAddress;
}

void cPhone::resolveSenders() {
    // The hosts are copied under a shared lock, resolved with no lock held, and stored under an
    // exclusive one, because the look-ups may take long.
    std::vector<std::pair<std::string, std::string>> hosts;
    {
        std::shared_lock<std::shared_mutex> guard(registryMutex);
        for (const auto& [extension, settings] : phones) hosts.emplace_back(extension, settings.ipAddress);
    }
    std::vector<std::pair<std::string, std::vector<st_Address>>> resolved;
    for (const auto& [extension, host] : hosts) resolved.emplace_back(extension, resolveHost(host));
    // One hold covers the whole batch, so a reader under the lock does not see it half stored.
    std::unique_lock<std::shared_mutex> guard(registryMutex);
    for (auto& [extension, addresses] : resolved) senderAddresses.insert_or_assign(extension, std::move(addresses));
}

namespace {

// The value of extension in table, created (zero) on first use. Values are never erased, so the
// reference stays valid without the lock.
template <typename T>
T& perExtension(std::shared_mutex& mutex, std::unordered_map<std::string, std::unique_ptr<T>>& table,
                const std::string& extension) {
    {
        std::shared_lock<std::shared_mutex> guard(mutex);
        auto found = table.find(extension);
        if (found != table.end()) return *found->second;
    }
    std::unique_lock<std::shared_mutex> guard(mutex);
    std::unique_ptr<T>& slot = table[extension];
    // A value that another thread created between the two locks is kept, since references to it
    // may already be in use.
    if (!slot) slot = std::make_unique<T>();
    return *slot;
}

}  // namespace

cPhone::st_RequestState& cPhone::notificationState(const std::string& extension) {
    return perExtension(registryMutex, notifications, extension);
}

std::atomic<bool>& cPhone::heldCall(const std::string& extension) {
    return perExtension(registryMutex, heldCalls, extension);
}

void cPhone::setTransferTarget(const std::string& extension, const std::string& number) {
    std::unique_lock<std::shared_mutex> guard(registryMutex);
    transferTargets[extension] = number;
}

std::string cPhone::transferTarget(const std::string& extension) const {
    std::shared_lock<std::shared_mutex> guard(registryMutex);
    auto found = transferTargets.find(extension);
    // An empty result means that no target was set or that an empty one was stored.
    return found == transferTargets.end() ? "" : found->second;
}

namespace {

// The null test comes first, so closed() is asked only of an entry that has a connection.
bool isDead(const cPhone::st_Subscriber& entry) { return !entry.connection || entry.connection->closed(); }

}  // namespace

void cPhone::setSubscriber(const std::string& extension, cClientConnection* connection) {
    // The connection must already be owned by a shared_ptr, or this throws std::bad_weak_ptr; as
    // it runs before the lock, the registry is then unchanged. The entry shares ownership, so the
    // object lives at least until the entry is removed.
    std::shared_ptr<cClientConnection> owner = connection->shared_from_this();
    std::unique_lock<std::shared_mutex> guard(registryMutex);
    std::list<st_Subscriber>& entries = subscribers[extension];
    // Entries of closed clients are cleared at each new subscription, so they do not pile up on an
    // extension that clients keep joining.
    entries.remove_if(isDead);
    entries.emplace_back(std::move(owner));
}

bool cPhone::unsetSubscriber(const std::string& extension, cClientConnection* connection) {
    // It has to be declared before the guard: locals are destroyed in reverse order, so the guard
    // unlocks first and the removed entries go after it.
    std::list<st_Subscriber> removed;   // the connections are released after the lock
    std::unique_lock<std::shared_mutex> guard(registryMutex);
    auto found = subscribers.find(extension);
    if (found == subscribers.end()) return false;
    std::list<st_Subscriber>& entries = found->second;
    for (auto entry = entries.begin(); entry != entries.end();) {
        // Taken before the splice, after which entry belongs to removed and its successor would be
        // looked for in that list.
        auto next = std::next(entry);
        // Moves the node itself without copying the entry. A connection entered twice loses both
        // entries, and dead ones of other clients go along.
        if (entry->connection.get() == connection || isDead(*entry)) removed.splice(removed.end(), entries, entry);
        entry = next;
    }
    // Drops the extension with its last entry, so a later call for it returns false above.
    if (entries.empty()) subscribers.erase(found);
    // True says that the extension had a list, not that this connection was in it.
    return true;
}

std::vector<std::string> cPhone::getExtensions(cClientConnection* connection) {
    std::shared_lock<std::shared_mutex> guard(registryMutex);
    std::vector<std::string> extensions;
    // Walks every extension's list, as there is no index by connection. A closed connection is
    // still reported, and an extension appears once for each entry it has there.
    for (const auto& [extension, entries] : subscribers)
        for (const st_Subscriber& entry : entries)
            if (entry.connection.get() == connection) extensions.push_back(extension);
    return extensions;
}

bool cPhone::isSubscribed(const std::string& extension, cClientConnection* connection) const {
    std::shared_lock<std::shared_mutex> guard(registryMutex);
    auto found = subscribers.find(extension);
    if (found == subscribers.end()) return false;
    // The closed test matters because a closed client's entry stays until the next subscribe or
    // unsubscribe for the extension clears it.
    for (const st_Subscriber& entry : found->second)
        if (entry.connection.get() == connection && !entry.connection->closed()) return true;
    return false;
}
