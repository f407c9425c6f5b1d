// Digest logins (RFC 7616) for the requests to phones: the challenge of a 401 answer, and the
// Authorization line that answers it. MD5 and SHA-256, each also in its "-sess" form; qop "auth",
// or no qop for a phone that offers none.
//
// Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace telvina {

struct st_DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string opaque;    // echoed as it came; empty when the phone sent none
    std::string algorithm; // "MD5", "SHA-256", "MD5-sess" or "SHA-256-sess", as the phone spelt it
    bool qopAuth = false;  // the phone offers qop "auth"
};

// The strongest Digest challenge among the WWW-Authenticate headers of responseHead (the status
// line and headers of an answer); nothing when it holds none that this side can answer.
std::optional<st_DigestChallenge> digestChallengeOf(const std::string& responseHead);

// "Authorization: Digest ..." with its line end, for one request: method and uri as in the request
// line, nonceCount the how-many-th use of the challenge's nonce, clientNonce as newClientNonce gives.
std::string digestAuthorization(const st_DigestChallenge& challenge, const std::string& username,
                                const std::string& password, const std::string& method, const std::string& uri,
                                unsigned nonceCount, const std::string& clientNonce);

// What one request-digest is computed from.
struct st_DigestInput {
    std::string algorithm;
    std::string username;
    std::string realm;
    std::string password;
    std::string method;
    std::string uri;
    std::string nonce;
    std::string nonceCount; // eight hex digits; unused without qop
    std::string clientNonce;
    std::string qop; // "auth", or empty for a challenge without qop
};

// The request-digest in lower-case hex; empty for an algorithm other than the four above.
std::string digestResponse(const st_DigestInput& input);

// The parameters of one Digest challenge or credentials (the text after "Digest "), names in lower
// case and quoted values unquoted; it stops where the next scheme of a list of challenges begins.
std::map<std::string, std::string> digestParameters(std::string_view text);

// A fresh client nonce: 16 random bytes in hex.
std::string newClientNonce();

// The status code of responseHead's status line; 0 when it is no HTTP status line.
int statusCodeOf(const std::string& responseHead);

} // namespace telvina
