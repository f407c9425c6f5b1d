// fmx::Text of the host SDK stand-in: a Unicode text held as UTF-16 code units, assigned from and
// read into bytes by encoding code. Positions and sizes count UTF-16 units.
//
// Encoding code 0 (native) is ISO 8859-1: each byte is the character of the same number; on the
// way out a character above U+00FF becomes one '?' (a surrogate pair is one character).
// Encoding code 1 is UTF-8; invalid input bytes become U+FFFD.
// A Text is a plain value: not thread-safe, each instance belongs to one thread at a time.
#pragma once

#include "FMXTypes.h"

#include <string>

namespace fmx {

enum Encoding : int32 { kEncodingNative = 0, kEncodingUTF8 = 1 };

class Text {
public:
    Text() = default;

    uint32 GetSize() const { return static_cast<uint32>(units_.size()); }

    // Replace the contents with bytes in an encoding (throws Exception for an unknown code).
    void Assign(const char* bytes, int32 encoding = kEncodingNative);
    void AssignWithLength(const char* bytes, uint32 length, int32 encoding = kEncodingNative);
    void AssignUnicode(const unichar16* units);
    void AssignUnicodeWithLength(const unichar16* units, uint32 length);

    // Writes the characters [position, position + size) in an encoding into buffer, at most
    // bufferSize - 1 bytes (never half a character) and a terminating zero; returns the number
    // of bytes written before the zero.
    uint32 GetBytes(char* buffer, uint32 bufferSize, uint32 position = 0, uint32 size = kSizeEnd,
                    int32 encoding = kEncodingNative) const;
    // Copies the units [position, position + size) into buffer (no terminating zero).
    void GetUnicode(unichar16* buffer, uint32 position, uint32 size) const;

    void SetText(const Text& source, uint32 position = 0, uint32 size = kSizeEnd);
    void AppendText(const Text& source, uint32 position = 0, uint32 size = kSizeEnd);
    void InsertText(const Text& source, uint32 position);
    void DeleteText(uint32 position, uint32 size = kSizeEnd);

    // Position of the first occurrence at or after position, or kNotFound.
    uint32 Find(const Text& needle, uint32 position) const;
    uint32 FindIgnoringCase(const Text& needle, uint32 position) const;
    void Lowercase();

    friend bool operator==(const Text& a, const Text& b) { return a.units_ == b.units_; }
    friend bool operator!=(const Text& a, const Text& b) { return !(a == b); }

    // The units themselves, for the host side of the stand-in.
    const std::u16string& units() const { return units_; }

private:
    std::u16string units_;
};

} // namespace fmx
