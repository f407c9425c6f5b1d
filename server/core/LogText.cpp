#include "LogText.h"

namespace telvina {

namespace {

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

} // namespace

std::string loggableInput(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    const std::string_view kept = text.substr(0, loggedInputLimit);
    if (kept.size() == text.size() && !holdsControlCharacter(kept)) return std::string(text); // the usual case
    std::string safe;
    safe.reserve(kept.size() + 32);
    size_t start = 0; // the first byte not yet taken over
    for (size_t at = 0; at < kept.size(); ++at) {
        if (!isControl(kept[at])) continue;
        safe.append(kept, start, at - start);
        const auto byte = static_cast<unsigned char>(kept[at]);
        const char escaped[] = {'%', hex[byte >> 4], hex[byte & 0x0f]};
        safe.append(escaped, sizeof escaped);
        start = at + 1;
    }
    safe.append(kept, start);
    if (kept.size() < text.size()) safe += "... (" + std::to_string(text.size()) + " bytes)";
    return safe;
}

bool holdsControlCharacter(std::string_view text) {
    for (char c : text)
        if (isControl(c)) return true;
    return false;
}

} // namespace telvina
