#include "cRawCommand.h"

#include <gtest/gtest.h>

namespace telvina {

namespace {

struct ParseCase {
    const char* name;
    std::string line;
    eRawParse expected;
};

class RawCommandParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RawCommandParse, ClassifiesLine) {
    st_RawCommand command;
    std::string error;
    EXPECT_EQ(parseRawCommand(GetParam().line, command, error), GetParam().expected);
    if (GetParam().expected == eRawParse::badField) {
        EXPECT_EQ(error.rfind("[ERROR] ", 0), 0u) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RawCommandParse,
    ::testing::Values(
        ParseCase{"OnlyBrace", "{\r\n", eRawParse::notJson}, ParseCase{"ArrayRoot", "[1,2]\r\n", eRawParse::notJson},
        ParseCase{"Empty", "", eRawParse::notJson},
        ParseCase{"CommentsAllowed", "{/* c */ \"method\":\"GET\", // x\n \"resource\":\"/a\"}\r\n", eRawParse::ok},
        ParseCase{"NoFields", "{}\r\n", eRawParse::ok},
        ParseCase{"BodyObject", R"({"method":"POST","resource":"/a","body":{"x":1}})", eRawParse::badField},
        ParseCase{"MethodNumber", R"({"method":5})", eRawParse::badField},
        ParseCase{"AcceptArray", R"({"accept":["a"]})", eRawParse::badField},
        ParseCase{"BodyNull", R"({"body":null})", eRawParse::badField},
        ParseCase{"CrInMethod", R"({"method":"GET\r","resource":"/a"})", eRawParse::badField},
        ParseCase{"BlankInMethod", R"({"method":"GET /x HTTP/1.1","resource":"/a"})", eRawParse::badField},
        ParseCase{"LfInResource", R"({"method":"GET","resource":"/a\nX-Evil: 1"})", eRawParse::badField},
        ParseCase{"BlankInResource", R"({"method":"GET","resource":"/a HTTP/1.1"})", eRawParse::badField},
        ParseCase{"CrLfInContentType", R"({"content_type":"text/plain\r\nX-Evil: 1"})", eRawParse::badField},
        ParseCase{"LfInAccept", R"({"accept":"a\nb"})", eRawParse::badField},
        ParseCase{"BlankInContentType", R"({"content_type":"text/plain; charset=utf-8"})", eRawParse::ok},
        ParseCase{"LineBreakInBody", R"({"body":"a\r\nb c"})", eRawParse::ok}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// The reader is kept from line to line: nothing of a line that failed, or threw at the nesting
// limit, stays for the next one.
TEST(RawCommandParse, ALineAfterAFailedOrTooDeepOneIsReadAfresh) {
    const std::string tooDeep = R"({"body":)" + std::string(5000, '[');
    for (const std::string& bad : {tooDeep, std::string(R"({"method":"GET",)"), std::string("{\"method\":")}) {
        st_RawCommand command;
        std::string error;
        EXPECT_EQ(parseRawCommand(bad, command, error), eRawParse::notJson);
        ASSERT_EQ(parseRawCommand(R"({"method":"GET","resource":"/after"})", command, error), eRawParse::ok);
        EXPECT_EQ(command.resource, "/after");
        EXPECT_EQ(command.method, "GET");
    }
}

TEST(RawCommandParse, ReadsFieldsAndTakesBooleansAsWords) {
    st_RawCommand command;
    std::string error;
    ASSERT_EQ(parseRawCommand(R"({"method":"PUT","resource":"/r?a=1","content_type":"application/json",)"
                              R"("accept":true,"body":false,"other":7})"
                              "\r\n",
                              command, error),
              eRawParse::ok);
    EXPECT_EQ(command.method, "PUT");
    EXPECT_EQ(command.resource, "/r?a=1");
    EXPECT_EQ(command.contentType, "application/json");
    EXPECT_EQ(command.accept, "true");
    EXPECT_EQ(command.body, "false");
}

TEST(RawCommandParse, FieldErrorNamesFieldButNotItsValue) {
    st_RawCommand command;
    std::string error;
    ASSERT_EQ(parseRawCommand(R"({"resource":"/a\r\nsecret-value"})", command, error), eRawParse::badField);
    EXPECT_NE(error.find("resource"), std::string::npos);
    EXPECT_EQ(error.find("secret-value"), std::string::npos);
}

} // namespace

} // namespace telvina
