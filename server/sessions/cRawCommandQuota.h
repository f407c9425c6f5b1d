// How many raw commands may run at once, per client address and in the whole server. A command
// holds its slot until its exchange with the provider has ended, also when its session ended
// first, so that closing and reopening connections cannot pile up provider connections.
//
// Threads: session threads take slots, raw-command threads give theirs back. mutex guards
// running and runningTotal; the limits are fixed at construction.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace telvina {

class cRawCommandQuota {
public:
    static constexpr std::size_t defaultPerAddress = 16;
    static constexpr std::size_t defaultTotal = 256;

    enum class eTaken { taken, addressFull, serverFull };

    cRawCommandQuota(std::size_t perAddress, std::size_t total) : perAddress(perAddress), total(total) {}

    // The process's quota, with the default limits.
    static cRawCommandQuota& instance();

    // A slot for one more command from address, unless that address or the server is at its limit.
    eTaken take(const std::string& address);
    // Gives back a slot that take gave for address.
    void give(const std::string& address);

    const std::size_t perAddress;
    const std::size_t total;

private:
    std::mutex mutex;
    std::map<std::string, std::size_t> running; // guarded by mutex; no entry for an address at 0
    std::size_t runningTotal = 0;               // guarded by mutex
};

} // namespace telvina
