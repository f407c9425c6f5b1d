// Conversions between host texts and values and the plug-in's byte strings.
#include "FMString.h"
#include "FMUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace telvina {

namespace {

// The unit count is passed along, so a zero inside the string becomes part of the text and does
// not end it.
fmx::Text hostText(const std::u16string& units) {
    fmx::Text text;
    text.AssignUnicodeWithLength(units.data(), static_cast<fmx::uint32>(units.size()));
    return text;
}

// In the native encoding U+00E9 is the one byte E9, and the euro, which has no native byte,
// becomes a question mark. UTF-8 keeps both. U+1F600 is two UTF-16 units but has to come out as
// one four-byte sequence, not as two separately encoded halves.
TEST(HostTextToBytes, NativeAndUtf8) {
    const fmx::Text text = hostText(u"201 \u00E9\u20AC");
    EXPECT_EQ(FMString(text).createAString().str(), "201 \xE9?");
    EXPECT_EQ(ConvertToCppString(text), "201 \xE9?");
    EXPECT_EQ(FMUtils::FMText2SString(text, fmx::kEncodingNative).str(), "201 \xE9?");
    EXPECT_EQ(FMUtils::FMText2SString(text, fmx::kEncodingUTF8).str(), "201 \xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(FMUtils::FMText2SString(hostText(u"\U0001F600"), fmx::kEncodingUTF8).str(), "\xF0\x9F\x98\x80");
}

TEST(HostTextToBytes, EmptyTextAndEmbeddedZero) {
    EXPECT_TRUE(FMString(fmx::Text()).createAString().empty());
    EXPECT_TRUE(FMString(fmx::Text()).empty());
    EXPECT_EQ(ConvertToCppString(fmx::Text()), "");
    // The count of 5 is needed: without it the string would end at the zero and the test would
    // prove nothing. The text holds all five units, yet both conversions stop at the zero and give
    // "ab".
    const fmx::Text withZero = hostText(std::u16string(u"ab\0cd", 5));
    EXPECT_EQ(FMString(withZero).createAString().str(), "ab");
    EXPECT_EQ(ConvertToCppString(withZero), "ab");
}

// The cut at 4095 bytes is silent, so a longer text has to go through FMString, which returns all
// 5000 here.
TEST(HostTextToBytes, ConvertToCppStringKeepsAtMost4095Bytes) {
    const fmx::Text longText = hostText(std::u16string(5000, u'x'));
    EXPECT_EQ(ConvertToCppString(longText), std::string(4095, 'x'));
    EXPECT_EQ(FMString(longText).createAString().size(), 5000u);
}

TEST(FMString, CopiesARangeOfCharacters) {
    const fmx::Text text = hostText(u"MonitorStart");
    const struct {
        int start, length;
        // A length of -1 takes the rest of the text. Of the 12 characters, start 7 leaves "Start";
        // a length of 100 is cut to those five, and a start of 20, past the end, gives an empty
        // string.
        const char* expected;
    } cases[] = {{0, -1, "MonitorStart"}, {7, -1, "Start"}, {0, 7, "Monitor"}, {7, 100, "Start"}, {20, -1, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(FMString(text, c.start, c.length).createAString().str(), c.expected) << c.start << "," << c.length;
}

TEST(BytesToHost, ReadAsUtf8AndStoredAsTextWithTheLocale) {
    fmx::Text text = hostText(u"old contents");
    FMUtils::SString2FMText(SString("a\xC3\xA9\rb"), text);
    EXPECT_EQ(text.units(), u"a\u00E9\rb");

    fmx::Data data;
    // The value starts out as a number, so the type check below shows that storing text also
    // changes the type.
    FMUtils::Double2Data(7, data);
    const fmx::Locale locale(1);
    FMUtils::SString2FMData(SString("201\r202\r"), locale, data);
    EXPECT_EQ(data.GetNativeType(), fmx::Data::kDTText);
    EXPECT_EQ(data.GetLocale(), locale);
    EXPECT_EQ(data.GetAsText().units(), u"201\r202\r");
}

TEST(BytesToHost, Double2DataGivesANumber) {
    fmx::Data data;
    FMUtils::Double2Data(0.5, data);
    EXPECT_EQ(data.GetNativeType(), fmx::Data::kDTNumber);
    EXPECT_EQ(data.GetAsNumber().AsFloat(), 0.5);
    EXPECT_EQ(data.GetAsNumber().GetPrecision(), 16);
}

TEST(FindFMTextInArray, MatchesWholeNamesIgnoringCase) {
    const char* names[] = {"Disable", "onIncomingCall", "onAnswerCall", "onHangUp"};
    const struct {
        const char16_t* text;
        int expected;
    } cases[] = {{u"ONINCOMINGCALL", 1}, {u"onhangup", 3}, {u"disable", 0},
                 {u"onHangUp ", -1},     {u"onHang", -1},  {u"", -1}};
    for (const auto& c : cases) EXPECT_EQ(FMUtils::FindFMTextInArray(hostText(c.text), names, 4), c.expected);
    // The last argument limits the search: with a count of 0, even the name at index 0 is not
    // found.
    EXPECT_EQ(FMUtils::FindFMTextInArray(hostText(u"Disable"), names, 0), -1);
}

} // namespace

} // namespace telvina
