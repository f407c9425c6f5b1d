/*
 * Matches a word against the three known names; the length test comes first, so "Offline" is not
 * taken for "Off" and strncasecmp stays within word.
 */
#include "DeviceInformationMode.h"

#include <strings.h>

#include <string>

namespace telvina {

namespace {

bool sameWord(std::string_view word, const char* name) {
    return word.size() == std::char_traits<char>::length(name) && strncasecmp(word.data(), name, word.size()) == 0;
}

} // namespace

std::optional<bool> deviceInformationFromWord(std::string_view word) {
    if (sameWord(word, "Off")) return false;
    if (sameWord(word, "Standard") || sameWord(word, "Extended")) return true;
    return std::nullopt;
}

} // namespace telvina
