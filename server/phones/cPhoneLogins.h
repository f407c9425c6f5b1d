// Per phone, the login scheme its answers asked for last: Basic until it asks for Digest. Whether
// it refuses the login is its status (cPhoneStatus).
//
// Threads: session threads and the phone-check thread record answers concurrently; mutex guards
// the table.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace telvina {

class cPhoneLogins {
public:
    // True when the phone of extension answered its last challenge with a Digest one: its next
    // request goes without Basic credentials, which it would not take anyway.
    bool asksForDigest(const std::string& extension) const;
    void setAsksForDigest(const std::string& extension, bool digest);

private:
    mutable std::mutex mutex;
    std::unordered_map<std::string, bool> digestPhones; // guarded by mutex
};

} // namespace telvina
