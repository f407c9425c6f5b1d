// URL encoding and decoding through libcurl.
#include "cCurl.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Checks cCurl's percent-coding against tables, in a round trip and from several threads that
// share one object. Encoding writes uppercase hex; decoding takes either case, turns a plus sign
// into a space and leaves broken escapes as they are. Coding works without a call to init
// beforehand, and again after deinit.
TEST(CurlTest, EncodesEverythingButUnreservedBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b+c", "a%20b%2Bc"},
        {"key=value&x=/?#", "key%3Dvalue%26x%3D%2F%3F%23"},
        {"\xc3\xa9\xff", "%C3%A9%FF"},
        {std::string("a\0b", 3), "a%00b"},
    };
    cCurl curl;
    for (const auto& [text, expected] : cases) EXPECT_EQ(curl.curlEncode(text), expected) << text;
}

TEST(CurlTest, DecodesEscapesAndPlusSigns) {
    const std::pair<std::string, std::string> cases[] = {
        {"a+b%20c", "a b c"},
        {"%2B%2b", "++"},
        {"%C3%A9", "\xc3\xa9"},
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        {"before%00after", std::string("before\0after", 12)},
        {"", ""},
    };
    cCurl curl;
    for (const auto& [text, expected] : cases) EXPECT_EQ(curl.curlDecode(text), expected) << text;
}

TEST(CurlTest, RoundTripOfEveryByte) {
    std::string all;
    // Starts at 1, so NUL is left to the tables above.
    for (int byte = 1; byte < 256; ++byte) all += static_cast<char>(byte);
    cCurl curl;
    EXPECT_EQ(curl.curlDecode(curl.curlEncode(all)), all);
}

TEST(CurlTest, FirstUseFromManyThreadsAtOnce) {
    // Nothing touches the object before the threads start, so its first use happens while they
    // compete for it.
    cCurl curl;
    std::vector<std::thread> users;
    // Sized in advance so that each thread writes only its own element and needs no lock.
    std::vector<std::string> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        users.emplace_back([&, i] { results[i] = curl.curlDecode(curl.curlEncode("a b/" + std::to_string(i))); });
    for (std::thread& user : users) user.join();
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "a b/" + std::to_string(i));
}

TEST(CurlTest, UsableAgainAfterDeinit) {
    cCurl curl;
    curl.init();
    curl.deinit();
    EXPECT_EQ(curl.curlEncode(" "), "%20");
}

} // namespace
