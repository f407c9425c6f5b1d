// The Unicode services of the host stand-in's texts, behind names of our own: ICU where it is
// installed (UnicodeTextIcu.cpp), the system's own functions on Windows (UnicodeTextWindows.cpp).
//
// Every function is reentrant and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace telvina {

namespace platform {

// UTF-8 bytes as UTF-16, each ill-formed sequence replaced by U+FFFD. Throws std::bad_alloc when
// memory runs out, std::invalid_argument for input the converter refuses.
std::u16string utf16OfUtf8(const char* bytes, std::size_t length);
// Simple (one code point to one) lower-casing and case folding of every code point; a code point
// whose mapping would change the length in UTF-16 units stays as it is, so positions stay valid.
std::u16string lowercased(const std::u16string& units);
std::u16string caseFolded(const std::u16string& units);

} // namespace platform

} // namespace telvina
