/*
 * Looks up a numbered string in the bundle's localised table and copies it, zero ended, into the
 * caller's buffer; Sub_OSXLoadString does the work and ReadString only drops the count.
 */
#include "PluginStrings.h"

#include "FMUtils.h"
#include "HostBundle.h"

#include <algorithm>
#include <string>

namespace telvina {

namespace {

const char* const kStringTable = "Localizable";

std::u16string asciiToUnits(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

} // namespace

fmx::uint32 Sub_OSXLoadString(int number, fmx::unichar16* buffer, fmx::uint32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    const auto* bundle = static_cast<hostbundle::BundleRef>(gHostLink.bundle);
    if (!bundle) return 0;
    const std::string key = "String" + std::to_string(number);
    // The key doubles as the default: number 105 asks for "String105", and getting that same text
    // back means the table has no such entry.
    const std::u16string defaultValue = asciiToUnits(key);
    const std::u16string text = bundle->localizedString(key, defaultValue, kStringTable);
    if (text == defaultValue || text.size() + 1 >= capacity) return 0;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<fmx::uint32>(text.size());
}

void ReadString(fmx::unichar16* buffer, fmx::uint32 capacity, int number) {
    Sub_OSXLoadString(number, buffer, capacity);
}

} // namespace telvina
