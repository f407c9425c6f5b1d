#include "FMUtils.h"

#include <vector>

namespace telvina {

fmx::ExternCallBlock* gFMX_ExternCallPtr = nullptr;
st_HostLink gHostLink;

namespace FMUtils {

void SString2FMText(const SString& bytes, fmx::Text& text) {
    text.AssignWithLength(bytes.c_str(), static_cast<fmx::uint32>(bytes.size()), fmx::kEncodingUTF8);
}

void SString2FMData(const SString& bytes, const fmx::Locale& locale, fmx::Data& data) {
    fmx::Text text;
    SString2FMText(bytes, text);
    data.SetAsText(text, locale, fmx::Data::kDTText);
}

SString FMText2SString(const fmx::Text& text, fmx::int32 encoding) {
    // Four UTF-8 bytes at most per UTF-16 unit pair, three per single unit.
    std::vector<char> buffer(text.GetSize() * 3 + 1);
    const fmx::uint32 written =
        text.GetBytes(buffer.data(), static_cast<fmx::uint32>(buffer.size()), 0, fmx::kSizeEnd, encoding);
    return SString(buffer.data(), written);
}

void Double2Data(double value, fmx::Data& data) {
    fmx::FixPt number(0, 16);
    number.AssignDouble(value);
    data.SetAsNumber(number, fmx::Data::kDTNumber);
}

int FindFMTextInArray(const fmx::Text& text, const char** names, unsigned count) {
    fmx::Text wanted;
    wanted.SetText(text);
    wanted.Lowercase();
    for (unsigned i = 0; i < count; ++i) {
        fmx::Text name;
        name.Assign(names[i], fmx::kEncodingNative);
        name.Lowercase();
        if (name == wanted) return static_cast<int>(i);
    }
    return -1;
}

} // namespace FMUtils

} // namespace telvina
