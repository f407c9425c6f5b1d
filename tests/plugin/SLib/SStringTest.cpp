#include "SString.h"

#include <gtest/gtest.h>

namespace telvina {

namespace {

struct LineBreakCase {
    const char* input;
    int kind;
    const char* expected;
};

class SStringSetLineBreaks : public ::testing::TestWithParam<LineBreakCase> {};

TEST_P(SStringSetLineBreaks, NormalisesEveryBreak) {
    const LineBreakCase& c = GetParam();
    SString text(c.input);
    text.setLineBreaks(c.kind);
    EXPECT_EQ(text.str(), c.expected) << "input kind " << c.kind;
}

INSTANTIATE_TEST_SUITE_P(Table, SStringSetLineBreaks,
                         ::testing::Values(LineBreakCase{"a\r\nb", 1, "a\rb"}, LineBreakCase{"\n\n", 1, "\r\r"},
                                           LineBreakCase{"\n\r", 1, "\r"}, LineBreakCase{"\r\n", 1, "\r"},
                                           LineBreakCase{"\n", 2, "\r\n"}, LineBreakCase{"\r\r\r", 2, "\r\n\r\n\r\n"},
                                           LineBreakCase{"\r\n\r\n", 2, "\r\n\r\n"},
                                           LineBreakCase{"a\rb\nc\r\nd\n\re", 0, "a\nb\nc\nd\ne"},
                                           LineBreakCase{"line\r", 0, "line\n"}, LineBreakCase{"\r\n\n", 1, "\r\r"},
                                           LineBreakCase{"no breaks", 2, "no breaks"}, LineBreakCase{"", 2, ""},
                                           LineBreakCase{"a\r\nb\n", 3, "a\r\nb\n"}, LineBreakCase{"a\nb", -1, "a\nb"}),
                         [](const ::testing::TestParamInfo<LineBreakCase>& info) {
                             return "Case" + std::to_string(info.index);
                         });

TEST(SString, AddLineBreakAppendsTheKindsSequence) {
    SString list;
    for (int kind : {0, 1, 2, 3}) {
        list += "d";
        list.addLineBreak(kind);
    }
    EXPECT_EQ(list.str(), "d\nd\rd\r\nd");
}

TEST(SString, HoldsBytesIncludingZeroAndUtf8) {
    const char bytes[] = {'a', '\0', 'b'};
    SString text(bytes, sizeof bytes);
    text += "\xC3\xA9";
    EXPECT_EQ(text.size(), 5u);
    EXPECT_EQ(text[1], '\0');
    EXPECT_EQ(text.view().substr(3), "\xC3\xA9");
    EXPECT_TRUE(SString(static_cast<const char*>(nullptr)).empty());
}

} // namespace

} // namespace telvina
