// Request composition, Basic authorisation and Base64.
#include "HttpRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

namespace telvina {

namespace {

// Compares the text of makeHeaders, makeBody, setAuth and base64 byte for byte with tables of
// expected strings. The pieces fit together as one request: makeHeaders leaves its header block
// open, and makeBody adds the blank line that closes it, after a Content-Length if there is a
// body. setAuth yields a whole header line, CR LF included, that can go into makeHeaders as its
// extra text. The last test ties setAuth to base64 for a long login.
std::string repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(MakeHeadersTest, ComposesRequestLineAndHeadersInOrder) {
    struct st_Case {
        std::string host, method, resource, extra, contentType, accept, expected;
    };
    // Extra text goes in unchanged after Connection: close, so each of its lines must bring its
    // own CR LF. An empty content type or accept value leaves that header out instead of sending
    // it blank.
    const st_Case cases[] = {
        {"phone.lan", "GET", "/cgi?x=1", "", "", "",
         "GET /cgi?x=1 HTTP/1.1\r\nHost: phone.lan\r\nConnection: close\r\n"},
        {"api.test", "POST", "/token", "Authorization: Basic dTpw\r\n", "application/json", "*/*",
         "POST /token HTTP/1.1\r\nHost: api.test\r\nContent-Type: application/json\r\nAccept: */*\r\n"
         "Connection: close\r\nAuthorization: Basic dTpw\r\n"},
        {"10.0.0.5", "PUT", "/", "", "text/plain", "",
         "PUT / HTTP/1.1\r\nHost: 10.0.0.5\r\nContent-Type: text/plain\r\nConnection: close\r\n"},
        {"h", "GET", "/", "X-A: 1\r\nX-B: 2\r\n", "", "application/json",
         "GET / HTTP/1.1\r\nHost: h\r\nAccept: application/json\r\nConnection: close\r\nX-A: 1\r\nX-B: 2\r\n"},
        // An IPv6 address stands in brackets, as in a URL.
        {"fe80::1", "GET", "/", "", "", "", "GET / HTTP/1.1\r\nHost: [fe80::1]\r\nConnection: close\r\n"},
        {"[::1]", "GET", "/", "", "", "", "GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n"},
    };
    for (const st_Case& c : cases)
        EXPECT_EQ(makeHeaders(c.host, c.method, c.resource, c.extra, c.contentType, c.accept), c.expected);
}

TEST(MakeBodyTest, EndsTheHeadersAndCountsBytes) {
    // The length counts bytes, not characters: the one letter \xc3\xa9 gives 2. The explicit sizes
    // keep std::string from stopping at the NUL: 17 bytes of header, 4 of CR LF CR LF and 3 of
    // body make 24.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\r\n"},
        {"{\"a\":1}", "Content-Length: 7\r\n\r\n{\"a\":1}"},
        {"\xc3\xa9", "Content-Length: 2\r\n\r\n\xc3\xa9"},
        {std::string("a\0b", 3), std::string("Content-Length: 3\r\n\r\na\0b", 24)},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(makeBody(body), expected);
}

TEST(SetAuthTest, BasicHeaderOnlyWithUserName) {
    // The user name alone decides whether there is a header; a password without one gives nothing.
    // A colon in the name is not escaped, so "a:b" and "c" are encoded as a:b:c.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"", "", ""},
        {"", "secret", ""},
        {"user", "pass", "Authorization: Basic dXNlcjpwYXNz\r\n"},
        {"u", "", "Authorization: Basic dTo=\r\n"},
        {"a:b", "c", "Authorization: Basic YTpiOmM=\r\n"},
    };
    for (const auto& [user, password, expected] : cases) EXPECT_EQ(setAuth(user, password), expected);
}

TEST(Base64Test, EncodesWholeTextWithoutLineBreaks) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff", 2), "AP8="},
        {repeat("abc", 31) + "a", repeat("YWJj", 31) + "YQ=="},  // 94 bytes, cut by older encoders
        {repeat("abc", 66) + "ab", repeat("YWJj", 66) + "YWI="}, // 200 bytes
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(base64(text), expected) << text.size();
}

TEST(Base64Test, LongLoginGivesCompleteAuthorization) {
    std::string user = repeat("u", 120);
    std::string header = setAuth(user, "p");
    EXPECT_EQ(header, "Authorization: Basic " + base64(user + ":p") + "\r\n");
    // 120 + 2 = 122 bytes make 41 groups of three, the last one padded, and 41 * 4 = 164
    // characters.
    EXPECT_EQ(base64(user + ":p").size(), 164u);
}

} // namespace

} // namespace telvina
