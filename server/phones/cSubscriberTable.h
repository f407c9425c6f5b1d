// The subscriber table: which client connections monitor which extension, and the fan-out of an
// extension's event line to them.
//
// Threads: session threads add, remove and look up entries and deliver lines concurrently.
// tableMutex guards the structure of subscribers: shared for look-ups and deliveries, exclusive for
// changes. A delivery takes the extension's connections under the lock and writes to them after
// leaving it (the entries keep them alive); no lock is held while a client is written to.
#pragma once

#include "LogWriter.h"
#include "cClientConnection.h"

#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace telvina {

// What goes to a subscriber of one event line: the line alone, or followed by its
// DeviceInformation line, its EventNumber line or both (in this order), as the client wants. All
// end in CR LF.
struct st_EventTexts {
    std::string plain;
    std::string withDeviceInformation; // empty when the line takes no DeviceInformation line
    std::string withEventNumber;       // empty when the line has no number (not a phone's)
    std::string withBoth;              // empty when either of the two above is
    const std::string& forClient(const cClientConnection& client) const {
        const bool information = !withDeviceInformation.empty() && client.wantsDeviceInformation();
        if (withEventNumber.empty() || !client.wantsEventNumbers()) return information ? withDeviceInformation : plain;
        return information ? withBoth : withEventNumber;
    }
};

class cSubscriberTable {
public:
    // A client that cannot take a line is logged through log.
    explicit cSubscriberTable(std::shared_ptr<LogWriter> log);

    // Adds the entry (extension, connection) unless the connection already holds one for extension.
    void setSubscriber(const std::string& extension, cClientConnection* connection);
    // False when extension has no entries at all; removes connection's entries and those of
    // connections that have failed.
    bool unsetSubscriber(const std::string& extension, cClientConnection* connection);
    std::vector<std::string> getExtensions(cClientConnection* connection) const;
    // True when connection monitors extension and has not failed.
    bool isSubscribed(const std::string& extension, cClientConnection* connection) const;

    using Connections = std::vector<std::shared_ptr<cClientConnection>>;
    // Who gets a line of extension now: its subscribers' connections.
    Connections subscribersOf(const std::string& extension) const;
    // Queues texts to each of connections (subscribersOf extension), each as one piece, so that
    // nothing comes between a line and its DeviceInformation line (cClientConnection::queueEvent).
    // A subscriber that has failed is skipped; one that fails now (gone, or not reading) is
    // counted and logged.
    void deliver(const std::string& extension, const Connections& connections, const st_EventTexts& texts) const;
    // deliver to the subscribers of extension now.
    void fanOut(const std::string& extension, const st_EventTexts& texts) const;

    // One subscription. It keeps its connection alive, so a delivery can write to it after
    // leaving the lock; a connection that failed (closed) is skipped, and its entries are
    // removed by its session or by the next change of the extension's entries.
    struct st_Subscriber {
        explicit st_Subscriber(std::shared_ptr<cClientConnection> c) : connection(std::move(c)) {}
        std::shared_ptr<cClientConnection> connection;
    };

private:
    // Counts the delivery of a line of extension; names a subscriber that could not take it.
    void noteDelivery(const std::string& extension, cClientConnection::eQueued result) const;

    const std::shared_ptr<LogWriter> log; // any thread; locks of its own
    mutable std::shared_mutex tableMutex; // guards the structure of subscribers
    // Entries of an extension in the order they were added; a list, so entries never move.
    std::unordered_map<std::string, std::list<st_Subscriber>> subscribers;
};

} // namespace telvina
