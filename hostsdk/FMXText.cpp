/*
 * Implements a text as a string of UTF-16 units, with conversion to and from bytes. Incoming bytes
 * are widened one by one or decoded as UTF-8; outgoing text is read code point by code point and
 * encoded into the caller's buffer. Operations on part of a text first clamp the requested range,
 * so positions and sizes past the end shorten the result instead of failing.
 */
#include "FMXText.h"

#include "UnicodeText.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fmx {
namespace {

void checkEncoding(int32 encoding) {
    if (encoding != kEncodingNative && encoding != kEncodingUTF8)
        throw Exception(kErrBadParameter, "unknown text encoding " + std::to_string(encoding));
}

std::u16string decodeUtf8(const char* bytes, uint32 length) {
    try {
        // The decoder's std::invalid_argument is turned into the SDK's own exception type, so
        // callers of Text have one type to catch for refused input.
        return telvina::platform::utf16OfUtf8(bytes, length);
    } catch (const std::invalid_argument& refused) {
        throw Exception(kErrBadParameter, refused.what());
    }
}

// The mask ignores the low 11 bits, so one comparison covers D800 to DFFF.
bool isSurrogate(char32_t c) { return (c & 0xFFFFF800u) == 0xD800u; }

// The code point at units[i], moving i past it; an unpaired surrogate is a code point of its own.
char32_t nextCodePoint(const std::u16string& units, uint32& i, uint32 end) {
    const char32_t first = units[i++];
    // A high surrogate that is the last unit of the range is returned alone, even if its partner
    // follows outside the range.
    if (first < 0xD800 || first > 0xDBFF || i >= end) return first;
    const char32_t second = units[i];
    if (second < 0xDC00 || second > 0xDFFF) return first;
    ++i;
    // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
}

// The clamped range [position, position + size) of a text of `total` units.
std::pair<uint32, uint32> clampRange(uint32 total, uint32 position, uint32 size) {
    // Clamping start first keeps total - start from wrapping below zero. For 5 units, position 3
    // with kSizeEnd gives {3, 2}, and position 9 gives {5, 0}.
    const uint32 start = std::min(position, total);
    const uint32 count = std::min(size, total - start);
    return {start, count};
}

// Encodes one code point; returns its bytes in out (up to 4) and their count.
int encodeCodePoint(char32_t c, int32 encoding, char out[4]) {
    if (encoding == kEncodingNative) {
        out[0] = c <= 0xFF ? static_cast<char>(c) : '?';
        return 1;
    }
    // A lone surrogate has no UTF-8 form, so U+FFFD is written in its place.
    if (isSurrogate(c)) c = 0xFFFD;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

uint32 findUnits(const std::u16string& haystack, const std::u16string& needle, uint32 position) {
    if (position > haystack.size()) return kNotFound;
    // An empty needle is found at position itself, including the very end of the text.
    const std::size_t at = haystack.find(needle, position);
    return at == std::u16string::npos ? kNotFound : static_cast<uint32>(at);
}

} // namespace

void Text::Assign(const char* bytes, int32 encoding) {
    AssignWithLength(bytes, bytes ? static_cast<uint32>(std::strlen(bytes)) : 0, encoding);
}

void Text::AssignWithLength(const char* bytes, uint32 length, int32 encoding) {
    // Checked before anything changes: an unknown code throws even for empty input and leaves the
    // old contents in place.
    checkEncoding(encoding);
    if (!bytes || length == 0) {
        units_.clear();
        return;
    }
    if (encoding == kEncodingUTF8) {
        units_ = decodeUtf8(bytes, length);
        return;
    }
    units_.resize(length);
    // Without the unsigned cast a byte such as E9 could be sign-extended to FFE9 where char is
    // signed.
    for (uint32 i = 0; i < length; ++i) units_[i] = static_cast<unsigned char>(bytes[i]);
}

// Reads up to the first zero unit, so units must be zero-ended; the variant with a length keeps
// zeros inside the text.
void Text::AssignUnicode(const unichar16* units) { units_ = units ? std::u16string(units) : std::u16string(); }

void Text::AssignUnicodeWithLength(const unichar16* units, uint32 length) {
    units_ = units ? std::u16string(units, length) : std::u16string();
}

uint32 Text::GetBytes(char* buffer, uint32 bufferSize, uint32 position, uint32 size, int32 encoding) const {
    checkEncoding(encoding);
    if (!buffer || bufferSize == 0) return 0;
    const auto [start, count] = clampRange(GetSize(), position, size);
    uint32 written = 0;
    for (uint32 i = start; i < start + count;) {
        const char32_t c = nextCodePoint(units_, i, start + count);
        char bytes[4];
        const int n = encodeCodePoint(c, encoding, bytes);
        // One byte stays reserved for the zero, and bufferSize is at least 1 here, so the
        // subtraction can't wrap. With a buffer of 4, "a€" in UTF-8 stops after "a", since 1 + 3
        // exceeds 3; output ends at the first character that doesn't fit.
        if (written + n > bufferSize - 1) break;
        std::memcpy(buffer + written, bytes, static_cast<std::size_t>(n));
        written += static_cast<uint32>(n);
    }
    buffer[written] = '\0';
    return written;
}

void Text::GetUnicode(unichar16* buffer, uint32 position, uint32 size) const {
    const auto [start, count] = clampRange(GetSize(), position, size);
    // The buffer's size isn't known here: the caller must provide room for the whole clamped
    // range.
    if (buffer && count) std::memcpy(buffer, units_.data() + start, count * sizeof(unichar16));
}

void Text::SetText(const Text& source, uint32 position, uint32 size) {
    const auto [start, count] = clampRange(source.GetSize(), position, size);
    units_ = source.units_.substr(start, count);
}

void Text::AppendText(const Text& source, uint32 position, uint32 size) {
    const auto [start, count] = clampRange(source.GetSize(), position, size);
    units_.append(source.units_, start, count);
}

void Text::InsertText(const Text& source, uint32 position) {
    // A position past the end appends.
    units_.insert(std::min<std::size_t>(position, units_.size()), source.units_);
}

void Text::DeleteText(uint32 position, uint32 size) {
    const auto [start, count] = clampRange(GetSize(), position, size);
    units_.erase(start, count);
}

uint32 Text::Find(const Text& needle, uint32 position) const { return findUnits(units_, needle.units_, position); }

uint32 Text::FindIgnoringCase(const Text& needle, uint32 position) const {
    // Both texts are folded anew on each call, and the position and the result count units of the
    // folded copy.
    return findUnits(telvina::platform::caseFolded(units_), telvina::platform::caseFolded(needle.units_), position);
}

void Text::Lowercase() { units_ = telvina::platform::lowercased(units_); }

} // namespace fmx
