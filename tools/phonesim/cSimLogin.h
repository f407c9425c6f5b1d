// The login the simulated phone demands: none, Basic, or Digest with MD5, SHA-256 or both (each
// challenge with qop "auth" and an opaque value). A Digest answer counts when it names a nonce this
// phone issued, echoes its opaque, names the request's own target, counts the nonce above any
// count used before, and carries the request-digest of the phone's user and password.
//
// Threads: connection threads call check() and challenge() concurrently; mutex guards nonces.
#pragma once

#include "cSimHttp.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace telvina {

struct st_Credentials {
    std::string user;
    std::string password;
};

// passcode: the password in the query's "passcode" field, as some families take it.
enum class eSimAuth { basic, digest, passcode };

class cSimLogin {
public:
    // No credentials: every request passes. algorithms: the Digest ones offered, strongest first.
    cSimLogin(std::optional<st_Credentials> credentials, eSimAuth scheme, std::vector<std::string> algorithms);

    // True when request carries the credentials this phone demands (or it demands none).
    bool check(const st_HttpRequest& request);
    // The WWW-Authenticate lines of a 401 answer, each ending in CR LF.
    std::string challenge();

private:
    bool checkDigest(const st_HttpRequest& request);

    const std::optional<st_Credentials> credentials;
    const eSimAuth scheme;
    const std::vector<std::string> algorithms;
    const std::string opaque;

    std::mutex mutex;
    std::unordered_map<std::string, unsigned long> nonces; // issued nonce to its highest count used
};

} // namespace telvina
