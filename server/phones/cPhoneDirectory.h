// The phone directory: the settings of every configured phone, the addresses its host resolved to
// (the senders whose notifications are its own), and the count of its event lines.
//
// Threads: session threads look phones up, check senders and count event lines concurrently, and
// a MonitorStart that learnt a phone's report address keeps it (replacePhoneIfUnchanged); the
// watcher thread replaces entries and resolves the hosts again on a reload (replacePhone,
// resolveSenders). directoryMutex guards the structure of the three tables: shared for look-ups
// and counts, exclusive for changes; no name lookup runs under it. A count is atomic, and its
// entry is made with the phone and never erased.
#pragma once

#include "AddressList.h"
#include "PhoneSettings.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace telvina {

class cPhoneDirectory {
public:
    // Resolves every phone's host for the sender check.
    explicit cPhoneDirectory(PhoneTable phones);

    std::optional<st_PhoneSettings> findPhone(const std::string& extension) const;
    // The request template of a call-control kind, copied without the rest of the settings; none
    // when extension is not a phone, an empty request when its phone has none for the kind.
    std::optional<st_HttpRequestOptions> findRequest(const std::string& extension, ePhoneRequest kind) const;
    // Replaces or adds a phone, resolving its host for the sender check first.
    void replacePhone(const std::string& extension, const st_PhoneSettings& settings);
    // Replaces the phone of extension by settings only while it still has the settings seen (a
    // reload may have replaced them meanwhile); its host stays resolved as it was. True when replaced.
    bool replacePhoneIfUnchanged(const std::string& extension, const st_PhoneSettings& seen,
                                 const st_PhoneSettings& settings);
    // The extensions of every phone.
    std::vector<std::string> extensions() const;
    // The configured address of an extension's phone.
    std::optional<std::string> phoneAddress(const std::string& extension) const;
    // Resolves every phone's host again (a phone's name may stand for a new address); the lookups
    // run without the lock, so that no notification waits for them.
    void resolveSenders();

    // True when senderAddress may report events of extension: a loopback address, or an address
    // that the phone's host resolved to at set-up or at the last reload.
    bool isTrustedSender(const std::string& extension, const std::string& senderAddress) const;
    // True when address is what the host of some phone resolved to (never looked up per connection).
    bool isPhoneAddress(const st_Address& address) const;

    struct st_EventCount {
        uint64_t number;  // the phone's event lines since start, this one included
        std::string kind; // the phone's kind (st_PhoneSettings::kind)
    };
    // Counts one more event line of extension; nothing for an extension that is not a phone.
    std::optional<st_EventCount> countEventLine(const std::string& extension);

private:
    mutable std::shared_mutex directoryMutex; // guards the structure of the tables below
    PhoneTable phones;
    std::unordered_map<std::string, std::atomic<uint64_t>> eventLineCounts;
    std::unordered_map<std::string, std::vector<st_Address>> senderAddresses;
};

} // namespace telvina
