// The host stand-in's text and value objects, as the plug-in relies on them.
#include "FMXData.h"
#include "FMXText.h"

#include <gtest/gtest.h>

#include <string>

namespace telvina {

namespace {

// The buffer is filled with X first, so the zero found at the returned count must have been
// written by GetBytes. The count leaves out that zero, so the capacity has to be at least one more
// than the bytes expected.
std::string bytesOf(const fmx::Text& text, fmx::int32 encoding, fmx::uint32 capacity = 256) {
    std::string buffer(capacity, 'X');
    const fmx::uint32 written = text.GetBytes(buffer.data(), capacity, 0, fmx::kSizeEnd, encoding);
    EXPECT_EQ(buffer[written], '\0');
    return buffer.substr(0, written);
}

fmx::Text utf8Text(const char* utf8) {
    fmx::Text text;
    text.Assign(utf8, fmx::kEncodingUTF8);
    return text;
}

TEST(HostNativeEncoding, IsIso88591WithQuestionMarkForOtherCharacters) {
    // U+00E9 fits one native byte, U+20AC (euro) and U+1F600 (one surrogate pair) do not.
    const fmx::Text text = utf8Text("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
    // The size counts UTF-16 units: one each for a, U+00E9, the euro and z, and two for the
    // surrogate pair, which makes 6. The native form has only five bytes, because the pair turns
    // into a single question mark.
    EXPECT_EQ(text.GetSize(), 6u);
    EXPECT_EQ(bytesOf(text, fmx::kEncodingNative), "a\xE9??z");
}

TEST(HostNativeEncoding, EveryByteAssignsTheCharacterOfTheSameNumber) {
    std::string all;
    // Byte 0 is left out because Assign gets a C string, which would end there.
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    fmx::Text text;
    text.Assign(all.c_str(), fmx::kEncodingNative);
    ASSERT_EQ(text.GetSize(), 255u);
    // The text begins with byte 1, so byte E9 stands at index E8.
    EXPECT_EQ(text.units()[0xE8], u'\u00E9');
    // The 255 bytes and their closing zero exactly fill the default capacity of 256. The UTF-8
    // form below needs 127 + 2 * 128 = 383 bytes and a zero, hence its larger buffer.
    EXPECT_EQ(bytesOf(text, fmx::kEncodingNative), all);
    // 127 one-byte characters come first, then two bytes each from U+0080 on.
    EXPECT_EQ(bytesOf(text, fmx::kEncodingUTF8, 512).substr(127 + 2 * (0xE9 - 0x80), 2), "\xC3\xA9");
}

TEST(HostText, GetBytesNeverCutsACharacterAndAlwaysTerminates) {
    const fmx::Text text = utf8Text("ab\xE2\x82\xAC");
    // "ab" and the three-byte euro take 5 bytes, 6 with the closing zero. With a capacity of 5 the
    // euro is left out whole; with 6 it fits.
    EXPECT_EQ(bytesOf(text, fmx::kEncodingUTF8, 5), "ab");
    EXPECT_EQ(bytesOf(text, fmx::kEncodingUTF8, 6), "ab\xE2\x82\xAC");
    EXPECT_EQ(bytesOf(text, fmx::kEncodingNative, 3), "ab");
    char one = 'X';
    // A capacity of 1 has room for the closing zero alone, so no character is written and the
    // count is 0.
    EXPECT_EQ(text.GetBytes(&one, 1), 0u);
    EXPECT_EQ(one, '\0');
}

TEST(HostText, InvalidUtf8BecomesReplacementCharacterAndUnknownEncodingThrows) {
    // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
    // the escape before it.
    EXPECT_EQ(utf8Text("a\xFF"
                       "b")
                  .units(),
              u"a\uFFFDb");
    fmx::Text text;
    EXPECT_THROW(text.Assign("x", 7), fmx::Exception);
    EXPECT_THROW(bytesOf(text, 2), fmx::Exception);
}

TEST(HostText, EditingAndSearching) {
    fmx::Text list = utf8Text("\r\r");
    // Position 1 lies between the two returns, so each line of the list ends up with a return on
    // both sides. A name can then be searched as a whole line by putting returns around it.
    list.InsertText(utf8Text("Ring\rOnHangUp"), 1);
    EXPECT_EQ(list.units(), u"\rRing\rOnHangUp\r");
    // The match starts at the return before the name: index 0 is the first return, 1 to 4 are
    // "Ring", and 5 is the next return.
    EXPECT_EQ(list.FindIgnoringCase(utf8Text("\rONHANGUP\r"), 0), 5u);
    EXPECT_EQ(list.Find(utf8Text("\rONHANGUP\r"), 0), fmx::kNotFound);
    EXPECT_EQ(list.Find(utf8Text("Ring"), 2), fmx::kNotFound);
    // A start beyond the end of the text counts as not found and does not throw.
    EXPECT_EQ(list.Find(utf8Text("x"), 100), fmx::kNotFound);
    // Deleting from 5 to the end leaves "\rRing". The append then takes two of the three
    // characters, and lowercasing has to change the accented letter as well as the ASCII ones.
    list.DeleteText(5, fmx::kSizeEnd);
    list.AppendText(utf8Text("\xC3\x89T\xC3\x89"), 0, 2);
    list.Lowercase();
    EXPECT_EQ(list.units(), u"\rring\u00E9t");
}

TEST(HostData, NumberTravelsThroughItsTextForm) {
    fmx::Data number;
    fmx::FixPt value(0, 16);
    value.AssignDouble(-3259);
    number.SetAsNumber(value);
    fmx::Data copy;
    // Only the text form and the locale are handed over, so the number read at the end has been
    // parsed back from "-3259".
    copy.SetAsText(number.GetAsText(), number.GetLocale(), fmx::Data::kDTText);
    ASSERT_EQ(copy.GetNativeType(), fmx::Data::kDTText);
    copy.ConvertData(number.GetNativeType());
    EXPECT_EQ(copy.GetNativeType(), fmx::Data::kDTNumber);
    EXPECT_EQ(copy.GetAsNumber().AsFloat(), -3259.0);
    EXPECT_EQ(copy.GetAsText().units(), u"-3259");
}

TEST(HostData, DisplayFormOfNumbers) {
    // Whole numbers are shown without a decimal point, and a very small one switches to an
    // exponent of at least two digits.
    const struct {
        double value;
        const char16_t* shown;
    } cases[] = {{42, u"42"}, {0.5, u"0.5"}, {-3259, u"-3259"}, {0, u"0"}, {3.25e-7, u"3.25e-07"}};
    for (const auto& c : cases) {
        fmx::Data data;
        fmx::FixPt number;
        number.AssignDouble(c.value);
        data.SetAsNumber(number);
        EXPECT_EQ(data.GetAsText().units(), c.shown) << c.value;
    }
}

TEST(HostData, ParameterListIndexOutOfRangeThrows) {
    fmx::DataVect parameters;
    fmx::Data text;
    text.SetAsText(utf8Text("201"), fmx::Locale(1));
    parameters.PushBack(text);
    EXPECT_EQ(parameters.AtAsText(0).units(), u"201");
    // Indexes start at 0, so with one parameter stored, 1 is the first index out of range.
    EXPECT_THROW(parameters.At(1), fmx::Exception);
}

} // namespace

} // namespace telvina
