/*
 * Counts running raw commands per address and in total under one mutex; each successful take must
 * be matched by one give for the same address.
 */
#include "cRawCommandQuota.h"

namespace telvina {

cRawCommandQuota& cRawCommandQuota::instance() {
    // Never destroyed: a raw-command thread may give its slot back while the process exits.
    static cRawCommandQuota* quota = new cRawCommandQuota(defaultPerAddress, defaultTotal);
    return *quota;
}

cRawCommandQuota::eTaken cRawCommandQuota::take(const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex);
    // Checked before the map is touched, so a full server adds no entry.
    if (runningTotal >= total) return eTaken::serverFull;
    std::size_t& fromAddress = running.try_emplace(address, 0).first->second;
    if (fromAddress >= perAddress) return eTaken::addressFull;
    ++fromAddress;
    ++runningTotal;
    return eTaken::taken;
}

void cRawCommandQuota::give(const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex);
    auto entry = running.find(address);
    // An address without an entry leaves the total alone, which keeps it the sum of the entries.
    if (entry == running.end()) return;
    --runningTotal;
    if (--entry->second == 0) running.erase(entry);
}

} // namespace telvina
