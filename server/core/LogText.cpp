#include "LogText.h"

namespace {

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

} // namespace

std::string loggableInput(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    const std::string_view kept = text.substr(0, loggedInputLimit);
    if (kept.size() == text.size() && !holdsControlCharacter(kept)) return std::string(text);   // the usual case
    std::string safe;
    safe.reserve(kept.size() + 32);
    for (char c : kept) {
        if (!isControl(c)) {
            safe += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        safe += '%';
        safe += hex[byte >> 4];
        safe += hex[byte & 0x0f];
    }
    if (kept.size() < text.size()) safe += "... (" + std::to_string(text.size()) + " bytes)";
    return safe;
}

bool holdsControlCharacter(std::string_view text) {
    for (char c : text)
        if (isControl(c)) return true;
    return false;
}
