// FMString: owns one host text and turns it into the plug-in's byte strings. The Phone_
// functions wrap their text arguments in it. A plain value, used on one thread at a time.
#pragma once

#include "FMXText.h"
#include "SString.h"

namespace telvina {

class FMString {
public:
    FMString() = default;
    // Copies `length` characters of text from `start`; -1 means to the end.
    FMString(const fmx::Text& text, int start = 0, int length = -1);

    operator const fmx::Text&() const { return text_; }
    const fmx::Text& text() const { return text_; }
    bool empty() const { return text_.GetSize() == 0; }

    // The text's bytes in the host's native encoding, one byte per character; the string ends
    // at the first zero byte. The argument has no effect.
    SString createAString(int unused = 0) const;

private:
    fmx::Text text_;
};

// The text's bytes in the host's native encoding, at most 4095 of them, ending at the first zero.
std::string ConvertToCppString(const fmx::Text& text);

} // namespace telvina
