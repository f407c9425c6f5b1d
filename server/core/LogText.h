// Outside input (client lines, phone reports, peers' answers) in the form it takes in the log.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telvina {

// Longest piece of one outside text that goes into a log line.
inline constexpr std::size_t loggedInputLimit = 256;

// text with every control character (below 0x20, and 0x7f) written as %XX, so that no byte of it
// can end the log line or drive a terminal (CR, LF, ESC, NUL); text longer than loggedInputLimit
// is cut there and followed by its full length, so that no peer can fill the disk through the log.
std::string loggableInput(std::string_view text);

// True when text holds a control character (below 0x20, or 0x7f).
bool holdsControlCharacter(std::string_view text);

} // namespace telvina
