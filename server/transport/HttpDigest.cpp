/*
 * Answers HTTP Digest challenges from the client side. digestChallengeOf walks the lines of a
 * response head, has the parameters of each Digest challenge split by digestParameters, and keeps
 * the strongest challenge that can be answered. digestAuthorization takes that challenge with the
 * credentials, gets the hash from digestResponse and formats a whole request header line. The
 * algorithm stays a text name along this path and is mapped to an OpenSSL hash by hashOf wherever
 * it is needed. Nothing is remembered between calls, so the caller supplies the nonce count and
 * the client nonce.
 */
#include "HttpDigest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace telvina {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal reads as many characters from b as a has. The
    // casts are needed because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Two digits per byte, high half first, so 0xAF gives "af". The lower case matters beyond looks:
// digestResponse hashes this text again, and other letters would change the result.
std::string hex(const unsigned char* bytes, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// The hash function of a Digest algorithm name, and whether it is the "-sess" form; null when the
// name is none of the four.
const EVP_MD* hashOf(const std::string& algorithm, bool& session) {
    // A missing algorithm counts as MD5. "MD5-sess" becomes "md5-sess", sets session, and is cut
    // by five characters to "md5".
    std::string name = lower(algorithm.empty() ? "MD5" : algorithm);
    session = name.ends_with("-sess");
    if (session) name.resize(name.size() - 5);
    if (name == "md5") return EVP_md5();
    if (name == "sha-256") return EVP_sha256();
    return nullptr;
}

// Gives the digest as hex text, or an empty string when OpenSSL reports a failure.
std::string hashHex(const EVP_MD* md, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr) != 1) return "";
    return hex(digest, size);
}

// A header value's quoted-string form: backslash before each quote and backslash.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Reads a token or a quoted string at the start of text, and removes it from text.
std::string takeValue(std::string_view& text) {
    std::string value;
    if (text.empty() || text.front() != '"') {
        // An unquoted token ends at a comma, space or tab, which stays in text for the caller to
        // skip.
        size_t end = text.find_first_of(", \t");
        value = std::string(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
        return value;
    }
    size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
        // A backslash is dropped and the character after it kept, so an escaped quote does not end
        // the value. A lone backslash at the very end is kept.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
    }
    // Steps past the closing quote; the min keeps substr in range when the string was never
    // closed.
    text = text.substr(std::min(i + 1, text.size()));
    return value;
}

// Rank of an algorithm this side can answer: higher is stronger, 0 for one it cannot.
int strength(const std::string& algorithm) {
    bool session = false;
    const EVP_MD* md = hashOf(algorithm, session);
    if (md == nullptr) return 0;
    // The "-sess" forms rank the same as their plain ones. Any further hash added to hashOf would
    // rank with MD5 until it gets its own value here.
    return md == EVP_sha256() ? 2 : 1;
}

std::optional<st_DigestChallenge> challengeFrom(std::string_view parameterText) {
    const std::map<std::string, std::string> parameters = digestParameters(parameterText);
    auto value = [&](const char* name) {
        auto found = parameters.find(name);
        return found == parameters.end() ? std::string() : found->second;
    };
    st_DigestChallenge challenge{value("realm"), value("nonce"), value("opaque"), value("algorithm"), false};
    if (challenge.algorithm.empty()) challenge.algorithm = "MD5";
    // Without a nonce or a known algorithm there is nothing to compute, so the challenge is
    // dropped. A missing realm is accepted as empty.
    if (challenge.nonce.empty() || strength(challenge.algorithm) == 0) return std::nullopt;
    const std::string qop = value("qop");
    if (!qop.empty()) {
        // A list such as "auth,auth-int"; only "auth" is answered.
        std::string_view rest = qop;
        // For "auth-int,auth" the first pass fails to match, the second sets qopAuth and ends the
        // loop.
        while (!rest.empty() && !challenge.qopAuth) {
            size_t comma = rest.find(',');
            challenge.qopAuth = equalsNoCase(trim(rest.substr(0, comma)), "auth");
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        // A qop list without "auth" rejects the challenge, whereas an absent or empty qop leaves
        // qopAuth false and selects the shorter hash in digestResponse.
        if (!challenge.qopAuth) return std::nullopt;
    }
    return challenge;
}

} // namespace

// Names are stored in lower case, so lookups must use lower case too. Parsing ends quietly at the
// first item that is not name=value, keeping what was read before it.
std::map<std::string, std::string> digestParameters(std::string_view text) {
    std::map<std::string, std::string> parameters;
    for (;;) {
        while (!text.empty() && (text.front() == ',' || text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        const size_t nameEnd = text.find_first_of("=, \t");
        if (text.empty() || nameEnd == std::string_view::npos) break;
        std::string_view rest = trim(text.substr(nameEnd));
        // In `nonce="b", Basic realm="c"` the word after "Basic" starts with 'r' rather than '=',
        // so parsing stops there and the other scheme's realm is not taken in.
        if (rest.empty() || rest.front() != '=') break; // the next scheme's name
        std::string name = lower(text.substr(0, nameEnd));
        rest.remove_prefix(1);
        rest = trim(rest);
        std::string value = takeValue(rest);
        // emplace leaves an existing entry alone, so the first of two equal names wins.
        parameters.emplace(std::move(name), std::move(value));
        text = rest;
    }
    return parameters;
}

int statusCodeOf(const std::string& responseHead) {
    // The fixed offsets fit "HTTP/1.1 401": the space is at index 8 and the code at 9 to 11. A
    // line such as "HTTP/2 401" yields 0, as does any other mismatch.
    if (responseHead.size() < 12 || responseHead.compare(0, 5, "HTTP/") != 0 || responseHead[8] != ' ') return 0;
    int code = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(responseHead[i]))) return 0;
        code = code * 10 + (responseHead[i] - '0');
    }
    return code;
}

std::optional<st_DigestChallenge> digestChallengeOf(const std::string& responseHead) {
    std::optional<st_DigestChallenge> best;
    // Starting at the first newline skips the status line.
    size_t lineStart = responseHead.find('\n');
    while (lineStart != std::string::npos) {
        ++lineStart;
        const size_t lineEnd = responseHead.find('\n', lineStart);
        std::string_view line(responseHead.data() + lineStart,
                              (lineEnd == std::string::npos ? responseHead.size() : lineEnd) - lineStart);
        // Must be set before the continue below, or a line of another header would be read
        // forever. On the last line it becomes npos and ends the loop.
        lineStart = lineEnd;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !equalsNoCase(trim(line.substr(0, colon)), "WWW-Authenticate")) continue;
        // One header may list several challenges; each Digest one among them is a candidate.
        std::string_view value = trim(line.substr(colon + 1));
        for (size_t at = 0; at + 7 <= value.size(); ++at) {
            const bool startsWord = at == 0 || value[at - 1] == ' ' || value[at - 1] == ',';
            if (!startsWord || !equalsNoCase(value.substr(at, 7), "Digest ")) continue;
            std::optional<st_DigestChallenge> challenge = challengeFrom(value.substr(at + 7));
            // Strictly greater, so among equally strong challenges the first one stays.
            if (challenge && (!best || strength(challenge->algorithm) > strength(best->algorithm))) best = challenge;
        }
    }
    return best;
}

std::string digestResponse(const st_DigestInput& input) {
    bool session = false;
    const EVP_MD* md = hashOf(input.algorithm, session);
    if (md == nullptr) return "";
    std::string ha1 = hashHex(md, input.username + ":" + input.realm + ":" + input.password);
    // The session form hashes the first hash again with both nonces, so clientNonce enters the
    // result even when qop is empty.
    if (session) ha1 = hashHex(md, ha1 + ":" + input.nonce + ":" + input.clientNonce);
    const std::string ha2 = hashHex(md, input.method + ":" + input.uri);
    if (input.qop.empty()) return hashHex(md, ha1 + ":" + input.nonce + ":" + ha2);
    return hashHex(
        md, ha1 + ":" + input.nonce + ":" + input.nonceCount + ":" + input.clientNonce + ":" + input.qop + ":" + ha2);
}

std::string digestAuthorization(const st_DigestChallenge& challenge, const std::string& username,
                                const std::string& password, const std::string& method, const std::string& uri,
                                unsigned nonceCount, const std::string& clientNonce) {
    // Eight hex digits and the terminator; a count of 10 becomes "0000000a". The same text goes
    // into the hash and into nc, which have to agree.
    char count[9];
    std::snprintf(count, sizeof count, "%08x", nonceCount);
    const std::string qop = challenge.qopAuth ? "auth" : "";
    // Values are passed by position, so their order must follow st_DigestInput. They are hashed
    // unescaped; quoted applies only to the header text.
    const std::string response = digestResponse({challenge.algorithm, username, challenge.realm, password, method, uri,
                                                 challenge.nonce, count, clientNonce, qop});
    std::string line = "Authorization: Digest username=" + quoted(username) + ", realm=" + quoted(challenge.realm) +
                       ", uri=" + quoted(uri) + ", algorithm=" + challenge.algorithm +
                       ", nonce=" + quoted(challenge.nonce);
    if (challenge.qopAuth) line += ", nc=" + std::string(count) + ", cnonce=" + quoted(clientNonce) + ", qop=auth";
    line += ", response=" + quoted(response);
    if (!challenge.opaque.empty()) line += ", opaque=" + quoted(challenge.opaque);
    return line + "\r\n";
}

// Returns 32 hex digits from 16 random bytes, or an empty string when the random generator fails,
// which callers need to check for.
std::string newClientNonce() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
    return hex(bytes, sizeof bytes);
}

} // namespace telvina
