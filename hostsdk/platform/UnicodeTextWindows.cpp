// Windows has no case folding of its own: folding is lower-casing after upper-casing, which gives
// the simple folding for all but a few letters.
#include "UnicodeText.h"

#include <windows.h>

#include <climits>
#include <stdexcept>

namespace telvina {

namespace platform {
namespace {

std::u16string mapped(const std::u16string& units, DWORD how) {
    if (units.empty()) return units;
    if (units.size() > INT_MAX) throw std::invalid_argument("text too long");
    const auto* in = reinterpret_cast<const wchar_t*>(units.data());
    const int size = static_cast<int>(units.size());
    std::u16string out(units.size(), u'\0');
    const int written = ::LCMapStringEx(LOCALE_NAME_INVARIANT, how, in, size, reinterpret_cast<wchar_t*>(out.data()),
                                        size, nullptr, nullptr, 0);
    return written == size ? out : units; // a mapping that changes the length is not taken
}

} // namespace

std::u16string utf16OfUtf8(const char* bytes, std::size_t length) {
    if (length == 0) return std::u16string();
    if (length > INT_MAX) throw std::invalid_argument("text too long");
    const int size = static_cast<int>(length);
    const int needed = ::MultiByteToWideChar(CP_UTF8, 0, bytes, size, nullptr, 0);
    if (needed <= 0) throw std::invalid_argument("UTF-8 conversion failed");
    std::u16string units(static_cast<std::size_t>(needed), u'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, bytes, size, reinterpret_cast<wchar_t*>(units.data()), needed);
    return units;
}

std::u16string lowercased(const std::u16string& units) { return mapped(units, LCMAP_LOWERCASE); }

std::u16string caseFolded(const std::u16string& units) {
    return mapped(mapped(units, LCMAP_UPPERCASE), LCMAP_LOWERCASE);
}

} // namespace platform

} // namespace telvina
