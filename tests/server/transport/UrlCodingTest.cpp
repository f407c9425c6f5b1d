// Percent-coding of form fields and notification values: the bytes a phone or a provider gets must
// be the ones it has always got, and what a phone sends back must decode the same way.
#include "UrlCoding.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace telvina {

namespace {

struct st_Coding {
    std::string input;
    std::string output;
};

TEST(UrlCodingTest, EncodesEverythingButUnreservedBytes) {
    const st_Coding cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b+c", "a%20b%2Bc"},
        {"%", "%25"},
        {"100%25", "100%2525"},
        {"key=value&x=/?#", "key%3Dvalue%26x%3D%2F%3F%23"},
        {":@!$'()*,;[]", "%3A%40%21%24%27%28%29%2A%2C%3B%5B%5D"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"\xc3\xa9\xe2\x82\xac\xff", "%C3%A9%E2%82%AC%FF"},
        {std::string("a\0b", 3), "a%00b"},
        {"\t\r\n\x7f", "%09%0D%0A%7F"},
    };
    for (const st_Coding& c : cases) EXPECT_EQ(urlEncode(c.input), c.output) << c.input;
}

TEST(UrlCodingTest, DecodesEscapesAndPlusSigns) {
    const st_Coding cases[] = {
        {"", ""},
        {"a+b%20c", "a b c"},
        {"%2B%2b", "++"},
        {"+%2B+", " + "},
        {"%C3%A9%e2%82%ac", "\xc3\xa9\xe2\x82\xac"},
        {"%7e%7E", "~~"},
        {"before%00after", std::string("before\0after", 12)},
        {"%2525", "%25"},
        {"%%41", "%A"},
        // A '%' without two hex digits after it stays as it is, and so do the bytes after it.
        {"%", "%"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%4", "%zz%4"},
        {"%g1%1g", "%g1%1g"},
        {"%+1", "% 1"},
        {"%2+", "%2 "},
        {"% 41", "% 41"},
        {"\xc3\xa9", "\xc3\xa9"},
    };
    for (const st_Coding& c : cases) EXPECT_EQ(urlDecode(c.input), c.output) << c.input;
}

TEST(UrlCodingTest, RoundTripOfEveryByte) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
    EXPECT_EQ(urlDecode(urlEncode(all)), all);
}

TEST(UrlCodingTest, ManyThreadsAtOnce) {
    std::vector<std::thread> users;
    std::vector<std::string> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        users.emplace_back([&, i] { results[i] = urlDecode(urlEncode("a b/" + std::to_string(i))); });
    for (std::thread& user : users) user.join();
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "a b/" + std::to_string(i));
}

} // namespace

} // namespace telvina
