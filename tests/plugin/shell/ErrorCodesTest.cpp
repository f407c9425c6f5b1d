// Error numbers as they reach a host result value.
#include "ErrorCodes.h"

#include <gtest/gtest.h>

#include <string>

namespace telvina {

namespace {

// Checks how an error number becomes a host value: ErrorString2Data has to leave a text and
// ErrorCode2Data a number. messageOf converts into a fresh fmx::Data, checks that the native type
// is text and returns the UTF-16 units, which the table test compares literally, number by number.
std::u16string messageOf(int number) {
    fmx::Data result;
    ErrorString2Data(number, result);
    EXPECT_EQ(result.GetNativeType(), fmx::Data::kDTText);
    return result.GetAsText().units();
}

TEST(ErrorString2Data, MessagesByNumber) {
    const struct {
        int number;
        const char16_t* message;
    } cases[] = {
        {0, u"0"},
        {-50, u"Wrong parameter"},
        {2400, u"Unknown error"},
        {2412, u"Uknown error"},
        {2420, u"Wrong script name"},
        {2431, u"STLI: No device"},
        {2444, u"Uknown error"},
        {2445, u"STLI: No multiple instance"},
        {2446, u"STLI: Unknown error"},
        {2447, u"Not allowed by the server"},
        {2460, u"TLS: handshake failed"},
        {2470, u"Unknown host"},
        {2471, u"Host name lookup failed"},
        {-3256, u"Socket is not connected"},
        {-3259, u"Time out"},
        {-3260, u"Uknown error"},
        {-1, u"Uknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(messageOf(c.number), c.message) << c.number;
}

TEST(ErrorCode2Data, TheNumberAsANumber) {
    fmx::Data result;
    // Puts a text in the result first, so the type check below shows that ErrorCode2Data replaces
    // the earlier content together with its type.
    ErrorString2Data(2446, result);
    ErrorCode2Data(-3259, result);
    EXPECT_EQ(result.GetNativeType(), fmx::Data::kDTNumber);
    EXPECT_EQ(result.GetAsNumber().AsFloat(), -3259.0);
    EXPECT_EQ(result.GetAsText().units(), u"-3259");
}

} // namespace

} // namespace telvina
