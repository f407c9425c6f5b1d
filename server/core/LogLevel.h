// Levels of the daily log's lines (serverLogLevel): which lines a log writer writes.
//
// A message's level is the tag it begins with, so that the tag a reader sees and the level that
// decided the line can never disagree. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace telvina {

// In order of weight: a writer at one level writes the lines of that level and of the heavier ones.
enum class eLogLevel : uint8_t { debug, info, warning, error };

// The level that one of the words debug, info, warning and error names, in any letter case;
// nothing for any other text.
std::optional<eLogLevel> logLevelNamed(std::string_view word);
// The option's word for level, in lower case.
const char* logLevelName(eLogLevel level);

// The level of message's tag: "[DEBUG] ", "[INFO] ", "[WARNING] " or "[ERROR] ", also after
// "[INCOMING]" (text received from a client); untagged for a message without one of them.
eLogLevel levelOfTag(std::string_view message, eLogLevel untagged = eLogLevel::info);

} // namespace telvina
