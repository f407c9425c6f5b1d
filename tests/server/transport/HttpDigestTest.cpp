// Digest logins: the request-digest against the worked example of RFC 7616, and the reading of
// phones' challenges.
#include "HttpDigest.h"

#include <gtest/gtest.h>

#include <string>

namespace telvina {

namespace {

// Feeds hand-written 401 heads to digestChallengeOf, passes the challenge it reads on to
// digestAuthorization, and compares the resulting header line with known text. No connection is
// opened: every test works on strings alone. The first test fixes the hash values with literals,
// so the later ones can lean on digestResponse. Smaller tests cover the parameter parser, the
// client nonce and the status line. The three constants here go into the published responses
// below, so changing one character of them breaks those literals.
const std::string rfcNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const std::string rfcOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
// Handed to digestAuthorization as an argument instead of being drawn there, which makes the
// response hash repeatable.
const std::string rfcClientNonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

std::string rfcHead(const std::string& algorithm) {
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest\r\n realm=\"http-auth@example.org\", "
           "qop=\"auth, auth-int\", algorithm=" +
           algorithm + ", nonce=\"" + rfcNonce + "\", opaque=\"" + rfcOpaque + "\"\r\n\r\n";
}

TEST(HttpDigestTest, AnswersTheWorkedExampleOfTheStandard) {
    struct st_Case {
        const char* algorithm;
        const char* response;
    };
    const st_Case cases[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const st_Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        // The example's challenge header is folded: realm and the rest follow on one line here.
        std::string head = rfcHead(c.algorithm);
        // The pattern is 9 characters long: "Digest", CR, LF and the space of the fold. Were it
        // absent, find would give npos and replace would throw.
        head.replace(head.find("Digest\r\n "), 9, "Digest ");
        const std::optional<st_DigestChallenge> challenge = digestChallengeOf(head);
        ASSERT_TRUE(challenge);
        EXPECT_EQ(challenge->realm, "http-auth@example.org");
        // The offer is the quoted list "auth, auth-int", so the comma inside the quotes must not
        // end the value.
        EXPECT_TRUE(challenge->qopAuth);
        // The whole line is compared, so the order of the parameters, their quoting and the
        // closing CRLF count too. The count 1 has to come out padded to eight digits.
        EXPECT_EQ(
            digestAuthorization(*challenge, "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, rfcClientNonce),
            "Authorization: Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
            "uri=\"/dir/index.html\", algorithm=" +
                std::string(c.algorithm) + ", nonce=\"" + rfcNonce + "\", nc=00000001, cnonce=\"" + rfcClientNonce +
                "\", qop=auth, response=\"" + c.response + "\", opaque=\"" + rfcOpaque + "\"\r\n");
    }
}

TEST(HttpDigestTest, PicksTheStrongestChallengeItCanAnswer) {
    struct st_Case {
        const char* head;
        const char* algorithm; // nullptr: no challenge to answer
    };
    // In the first row the stronger challenge comes second, so position does not decide. In the
    // third, SHA-512-256 is passed over for MD5-sess. The nullptr rows hold, in turn, Basic alone,
    // a qop without auth, a missing nonce, and a challenge under another header's name.
    const st_Case cases[] = {
        {"HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"a\", nonce=\"n\", algorithm=MD5, qop=\"auth\"\r\n"
         "WWW-Authenticate: Digest realm=\"a\", nonce=\"n\", algorithm=SHA-256, qop=\"auth\"\r\n\r\n",
         "SHA-256"},
        // Several challenges in one header, Basic among them; no algorithm means MD5.
        {"HTTP/1.1 401 X\r\nwww-authenticate: Basic realm=\"b\", Digest realm=\"a\", nonce=\"n\", qop=auth\r\n\r\n",
         "MD5"},
        {"HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"a\", nonce=\"n\", algorithm=SHA-512-256\r\n"
         "WWW-Authenticate: Digest realm=\"a\", nonce=\"n\", algorithm=MD5-sess, qop=\"auth\"\r\n\r\n",
         "MD5-sess"},
        {"HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"b\"\r\n\r\n", nullptr},
        {"HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"a\", nonce=\"n\", qop=\"auth-int\"\r\n\r\n", nullptr},
        {"HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"a\", qop=\"auth\"\r\n\r\n", nullptr},
        {"HTTP/1.1 401 X\r\nX-Note: Digest realm=\"a\", nonce=\"n\"\r\n\r\n", nullptr},
    };
    for (const st_Case& c : cases) {
        SCOPED_TRACE(c.head);
        const std::optional<st_DigestChallenge> challenge = digestChallengeOf(c.head);
        // Stopping here on a mismatch also keeps a null algorithm out of the string comparison
        // below.
        ASSERT_EQ(challenge.has_value(), c.algorithm != nullptr);
        if (challenge) {
            EXPECT_EQ(challenge->algorithm, c.algorithm);
        }
    }
}

TEST(HttpDigestTest, QuotedValuesKeepTheirEscapesAndCommas) {
    // Names come back in lower case and escapes are resolved. The parameters end where the next
    // scheme begins, so the realm of Basic does not replace the first one.
    const std::map<std::string, std::string> parameters =
        digestParameters(R"(Realm="a \"b\", c", nonce=xyz, opaque="o\\p", Basic realm="other")");
    EXPECT_EQ(parameters,
              (std::map<std::string, std::string>{{"realm", "a \"b\", c"}, {"nonce", "xyz"}, {"opaque", "o\\p"}}));
    st_DigestChallenge challenge{"r\"1", "n", "", "MD5", false};
    const std::string line = digestAuthorization(challenge, "us\"er", "pw", "GET", "/a", 1, "c");
    // Without qop: no count, no client nonce, and no opaque when the phone sent none.
    EXPECT_EQ(line.find("nc="), std::string::npos);
    EXPECT_EQ(line.find("opaque"), std::string::npos);
    EXPECT_NE(line.find(R"(username="us\"er", realm="r\"1")"), std::string::npos) << line;
    // The hash takes user and realm unescaped; the backslashes belong to the header line only.
    const std::string expected = digestResponse({"MD5", "us\"er", "r\"1", "pw", "GET", "/a", "n", "", "", ""});
    EXPECT_NE(line.find("response=\"" + expected + "\""), std::string::npos) << line;
}

TEST(HttpDigestTest, ClientNoncesDiffer) {
    const std::string first = newClientNonce();
    // Only the length and the difference between two calls are fixed, as the value itself is
    // random.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_NE(first, newClientNonce());
}

TEST(HttpDigestTest, ReadsTheStatusCode) {
    EXPECT_EQ(statusCodeOf("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n"), 403);
    // A status line without reason or line end still counts; a code that is not a number gives 0.
    EXPECT_EQ(statusCodeOf("HTTP/1.0 200"), 200);
    EXPECT_EQ(statusCodeOf("HTTP/1.1 2x0 OK\r\n"), 0);
    EXPECT_EQ(statusCodeOf("garbage and more"), 0);
}

} // namespace

} // namespace telvina
