/*
 * Decides whether a request carries the login the phone demands and writes the challenge for one
 * that does not. challenge() records each Digest nonce it hands out with a count of 0, and
 * checkDigest() accepts only a recorded nonce whose count has risen. That table is the one state
 * that changes after construction, so the mutex is taken just around it.
 */
#include "cSimLogin.h"

#include "HttpDigest.h"

#include <algorithm>

namespace telvina {

namespace {

constexpr const char* realm = "phone";
constexpr size_t maxOpenNonces = 1024;

std::string valueOf(const std::map<std::string, std::string>& parameters, const char* name) {
    auto found = parameters.find(name);
    return found == parameters.end() ? std::string() : found->second;
}

bool isDigestHeader(const std::string& value) {
    return value.size() > 7 && std::equal(value.begin(), value.begin() + 7, "Digest ", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

} // namespace

cSimLogin::cSimLogin(std::optional<st_Credentials> credentials, eSimAuth scheme, std::vector<std::string> algorithms)
    : credentials(std::move(credentials)),
      scheme(scheme),
      algorithms(std::move(algorithms)),
      opaque(newClientNonce()) {}

bool cSimLogin::check(const st_HttpRequest& request) {
    if (!credentials) return true;
    if (scheme == eSimAuth::basic) return hasBasicAuth(request, credentials->user, credentials->password);
    // A missing passcode field yields an empty optional, which equals no password, not even an
    // empty one.
    if (scheme == eSimAuth::passcode) return formValue(parseForm(request.query), "passcode") == credentials->password;
    return checkDigest(request);
}

bool cSimLogin::checkDigest(const st_HttpRequest& request) {
    const std::optional<std::string> header = request.header("Authorization");
    if (!header || !isDigestHeader(*header)) return false;
    const std::map<std::string, std::string> answer = digestParameters(std::string_view(*header).substr(7));
    const std::string algorithm = valueOf(answer, "algorithm");
    if (std::find(algorithms.begin(), algorithms.end(), algorithm) == algorithms.end()) return false;
    const std::string nonce = valueOf(answer, "nonce");
    const std::string count = valueOf(answer, "nc");
    if (valueOf(answer, "qop") != "auth" || valueOf(answer, "opaque") != opaque || count.size() != 8 ||
        count.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    // The digest is computed from the phone's own values and the target as received, so an answer
    // made for another method or target does not match.
    const std::string expected =
        digestResponse({algorithm, credentials->user, realm, credentials->password, request.method, request.target,
                        nonce, count, valueOf(answer, "cnonce"), "auth"});
    if (valueOf(answer, "username") != credentials->user || valueOf(answer, "realm") != realm ||
        valueOf(answer, "uri") != request.target || valueOf(answer, "response") != expected) {
        return false;
    }
    // The table is reached only after the digest has matched, so a wrong answer cannot use up a
    // count. For a new nonce, count 00000001 passes and is stored as 1; sending it again fails.
    std::lock_guard lock(mutex);
    auto issued = nonces.find(nonce);
    // std::stoul cannot throw here, as count was checked to be eight hexadecimal digits.
    const unsigned long used = std::stoul(count, nullptr, 16);
    if (issued == nonces.end() || used <= issued->second) return false; // unknown nonce, or a replay
    issued->second = used;
    return true;
}

std::string cSimLogin::challenge() {
    if (scheme == eSimAuth::basic) return "WWW-Authenticate: Basic realm=\"" + std::string(realm) + "\"\r\n";
    if (scheme == eSimAuth::passcode) return "";
    const std::string nonce = newClientNonce();
    {
        std::lock_guard lock(mutex);
        // Emptying the table bounds its size; a client still using a dropped nonce is refused and
        // gets a new challenge.
        if (nonces.size() >= maxOpenNonces) nonces.clear();
        nonces.emplace(nonce, 0);
    }
    std::string lines;
    // Every algorithm's line carries the same nonce, so one table entry serves whichever the
    // client picks.
    for (const std::string& algorithm : algorithms) {
        lines += "WWW-Authenticate: Digest realm=\"" + std::string(realm) + "\", qop=\"auth\", algorithm=" + algorithm +
                 ", nonce=\"" + nonce + "\", opaque=\"" + opaque + "\"\r\n";
    }
    return lines;
}

} // namespace telvina
