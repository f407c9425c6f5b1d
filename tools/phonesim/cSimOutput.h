// The simulator's report lines on standard output: one line per call, flushed at once so that a
// driving process sees each line as soon as it is written.
//
// Threads: every thread of the simulator writes through one cSimOutput; mutex keeps lines whole.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace telvina {

class cSimOutput {
public:
    // Writes text and a line feed to standard output and flushes.
    void line(std::string_view text);

private:
    std::mutex mutex; // guards the standard output stream
};

// text with every CR shown as "\r" and every LF as "\n", so that it stays on one output line.
std::string escapeLineBreaks(std::string_view text);

} // namespace telvina
