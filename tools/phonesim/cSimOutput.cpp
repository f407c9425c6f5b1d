/*
 * Prints each line whole by holding one lock across text, line feed and flush, and escapes CR and
 * LF in text that must not break its line.
 */
#include "cSimOutput.h"

#include <cstdio>

namespace telvina {

void cSimOutput::line(std::string_view text) {
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string escapeLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace telvina
