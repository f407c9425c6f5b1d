/*
 * Converts values between text and number and enforces the limits on numbers and parameter
 * indexes. A conversion from text to number runs from ConvertData through numberFromText to
 * textFromNumber, so the stored text ends up as the display form of the parsed number. Limit
 * violations raise Exception, while text that doesn't parse counts as 0.
 */
#include "FMXData.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fmx {
namespace {

constexpr int32 kMaxPrecision = 400;

// Number parsing the way a user types numbers into a text: leading blanks, a sign, digits and a
// decimal point. Anything that is not a number gives 0.
double parseNumber(const Text& text) {
    // Text past the first 255 bytes is cut off. strtod stops at the first character it can't use,
    // so "12 kg" reads as 12.
    char buffer[256];
    text.GetBytes(buffer, sizeof buffer);
    char* end = nullptr;
    const double value = std::strtod(buffer, &end);
    return end == buffer || !std::isfinite(value) ? 0.0 : value;
}

} // namespace

void FixPt::AssignDouble(double value) {
    if (!std::isfinite(value)) throw Exception(kErrBadParameter, "number is not finite");
    value_ = value;
}

int64 FixPt::AsLong() const {
    // The negated less-than also refuses NaN. The limit sits just below the int64 maximum of about
    // 9.22e18, which keeps the cast defined; the cast drops the fraction, so -2.7 gives -2.
    if (!(std::fabs(value_) < 9.2e18)) throw Exception(kErrBadParameter, "number out of range");
    return static_cast<int64>(value_);
}

void FixPt::SetPrecision(int32 precision) {
    if (precision < 0 || precision > kMaxPrecision) throw Exception(kErrBadParameter, "precision out of range");
    precision_ = precision;
}

std::string FixPt::ToDisplayString() const {
    // Also catches negative zero, which would print as "-0".
    if (value_ == 0) return "0";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", value_);
    return buffer;
}

void Data::SetAsText(const Text& text, const Locale& locale, int32 nativeType) {
    text_ = text;
    locale_ = locale;
    type_ = kDTText;
    ConvertData(nativeType);
}

void Data::SetAsNumber(const FixPt& number, int32 nativeType) {
    number_ = number;
    type_ = kDTNumber;
    textFromNumber();
    ConvertData(nativeType);
}

void Data::ConvertData(int32 nativeType) {
    switch (nativeType) {
        case kDTText:
            if (type_ == kDTInvalid) text_ = Text();
            break;
        case kDTNumber:
            if (type_ != kDTNumber) numberFromText();
            break;
        case kDTInvalid:
            Clear();
            return;
        default:
            throw Exception(kErrBadParameter, "unknown data type " + std::to_string(nativeType));
    }
    type_ = nativeType;
}

void Data::Clear(int32 nativeType) {
    text_ = Text();
    number_ = FixPt();
    type_ = kDTInvalid;
    // Converting from the invalid type yields the empty text, or 0 with the text "0". The test
    // also keeps Clear and ConvertData from calling each other endlessly.
    if (nativeType != kDTInvalid) ConvertData(nativeType);
}

void Data::numberFromText() {
    number_.AssignDouble(parseNumber(text_));
    textFromNumber();
}

void Data::textFromNumber() { text_.Assign(number_.ToDisplayString().c_str(), kEncodingUTF8); }

const Data& DataVect::At(uint32 index) const {
    if (index >= items_.size()) throw Exception(kErrBadParameter, "parameter index out of range");
    return items_[index];
}

} // namespace fmx
