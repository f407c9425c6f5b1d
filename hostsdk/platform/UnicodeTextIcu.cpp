/*
 * Converts and maps text with ICU. Both case functions share one loop that walks code points and
 * differ only in the mapping passed in; the result has as many UTF-16 units as the input.
 */
#include "UnicodeText.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <new>
#include <stdexcept>

namespace telvina {

namespace platform {
namespace {

template <typename Map>
std::u16string mapCodePoints(const std::u16string& units, Map map) {
    std::u16string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size();) {
        UChar32 c;
        // Moves i past one or two units. An unpaired surrogate comes out as its own value and is
        // copied as one unit.
        U16_NEXT(units.data(), i, units.size(), c);
        const UChar32 mapped = map(c);
        if (U16_LENGTH(mapped) == U16_LENGTH(c)) c = mapped;
        if (U_IS_BMP(c)) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // For example U+10400 lower-cases to U+10428, written as D801 DC28.
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

} // namespace

std::u16string utf16OfUtf8(const char* bytes, std::size_t length) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strFromUTF8WithSub(nullptr, 0, &needed, bytes, static_cast<int32_t>(length), 0xFFFD, nullptr, &status);
    std::u16string units(static_cast<std::size_t>(needed), u'\0');
    // The measuring call has no room to write, so it reports a buffer overflow; ICU functions
    // return at once on a failed status, hence the reset.
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(units.data(), needed, &needed, bytes, static_cast<int32_t>(length), 0xFFFD, nullptr, &status);
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (U_FAILURE(status)) throw std::invalid_argument(u_errorName(status));
    return units;
}

std::u16string lowercased(const std::u16string& units) {
    return mapCodePoints(units, [](UChar32 c) { return u_tolower(c); });
}

std::u16string caseFolded(const std::u16string& units) {
    return mapCodePoints(units, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

} // namespace platform

} // namespace telvina
