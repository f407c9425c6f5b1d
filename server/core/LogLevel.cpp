/*
 * Maps log levels to and from text through one table, which serves option words, level names and
 * message tags alike. Lookups go through its rows in order and fall back to a fixed answer when
 * none fits.
 */
#include "LogLevel.h"

#include <strings.h>

namespace telvina {

namespace {

struct st_Level {
    eLogLevel level;
    std::string_view name;
    std::string_view tag;
};

constexpr st_Level levels[] = {
    {eLogLevel::debug, "debug", "[DEBUG] "},
    {eLogLevel::info, "info", "[INFO] "},
    {eLogLevel::warning, "warning", "[WARNING] "},
    {eLogLevel::error, "error", "[ERROR] "},
};

constexpr std::string_view incomingTag = "[INCOMING]";

} // namespace

std::optional<eLogLevel> logLevelNamed(std::string_view word) {
    for (const st_Level& entry : levels)
        if (word.size() == entry.name.size() && strncasecmp(word.data(), entry.name.data(), word.size()) == 0)
            return entry.level;
    return std::nullopt;
}

// The pointer is a terminated C string only because each name in the table views a whole literal.
const char* logLevelName(eLogLevel level) {
    for (const st_Level& entry : levels)
        if (entry.level == level) return entry.name.data();
    return "info";
}

eLogLevel levelOfTag(std::string_view message, eLogLevel untagged) {
    // "[INCOMING][ERROR] x" thus counts as error. The tags include their blank, so "[ERROR]x"
    // gives untagged.
    if (message.starts_with(incomingTag)) message.remove_prefix(incomingTag.size());
    for (const st_Level& entry : levels)
        if (message.starts_with(entry.tag)) return entry.level;
    return untagged;
}

} // namespace telvina
