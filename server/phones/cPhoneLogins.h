// Per phone, what its answers said about the login: the scheme it asked for last (Basic until it
// asks for Digest), and the refusal that was logged last, so that a phone that keeps refusing is
// logged once until its answer changes.
//
// Threads: session threads record answers concurrently; mutex guards both tables.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

class cPhoneLogins {
public:
    // True when the phone of extension answered its last challenge with a Digest one: its next
    // request goes without Basic credentials, which it would not take anyway.
    bool asksForDigest(const std::string& extension) const;
    void setAsksForDigest(const std::string& extension, bool digest);

    // Records the outcome of a login: refusal "SCHEME STATUS" (e.g. "Digest 401"), or empty for an
    // answer that took it; true when it differs from the outcome recorded before.
    bool recordOutcome(const std::string& extension, const std::string& refusal);

private:
    mutable std::mutex mutex;
    std::unordered_map<std::string, bool> digestPhones;        // guarded by mutex
    std::unordered_map<std::string, std::string> lastRefusals; // guarded by mutex
};
