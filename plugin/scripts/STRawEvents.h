// STRawEvents: the raw-event patterns. Each pattern (a regular expression of RawPattern's engine,
// kept as UTF-8 bytes and ordered byte-wise) has one script; every line received from the STLI server is
// offered to the table and queues the script of each pattern that matches the whole line, with
// the line as the script's parameter. Each pattern is compiled once, when it is set, and kept
// beside its script; a pattern that does not compile stays in the table and matches nothing.
//
// A match may take at most kMatchTimeLimit for one line: a pattern that backtracks without end on
// what a server sends (a hostile or broken one) is skipped for that line and counted, so the
// receive thread goes on with the next line.
//
// Threads: the table is read on the session's receive thread and changed on the host's thread.
// It has no lock of its own: the call-event dispatch's lock (STEventDispatch) guards it, and every
// caller holds that lock, taken before FMScript::schedulingMutex. The skip count is atomic: any
// thread reads it.
#pragma once

#include "FMScript.h"
#include "RawPattern.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace telvina {

class STRawEvents {
public:
    STRawEvents() = default;
    STRawEvents(const STRawEvents&) = delete;
    STRawEvents& operator=(const STRawEvents&) = delete;

    // The plug-in's one table, from load to unload.
    static STRawEvents& pluginRawEvents();

    // Stores a copy of the script under the pattern, replacing an earlier one.
    int setScriptForPattern(FMScript& script, const std::string& pattern);
    int removeAllScripts();
    int removeScriptForPattern(const std::string& pattern);
    // Removes every entry whose script name equals the name (UTF-8) by host text equality.
    int removeScriptsWithName(const std::string& name);
    // Queues the script of every matching pattern, in pattern order, with the line (UTF-8) as
    // a text parameter. Does not call into the host. A match that passes kMatchTimeLimit, or
    // during which abandon becomes true (looked at while the match runs), counts as skipped; once
    // abandon is true the line's remaining patterns are not tried.
    void scheduleScriptsForMessage(const std::string& line, const std::function<bool()>& abandon = {});

    bool empty() const { return scripts.empty(); }
    std::size_t size() const { return scripts.size(); }
    // Matches of a pattern against a line given up for their time (or abandoned), since load.
    std::uint64_t skippedPatterns() const { return skipped.load(std::memory_order_relaxed); }

private:
    struct st_PatternEntry {
        FMScript script;
        std::unique_ptr<RawPattern> pattern; // null when the pattern is not valid UTF-8 or not a valid expression
    };

    std::map<std::string, st_PatternEntry> scripts;
    std::atomic<std::uint64_t> skipped{0};
};

// True when the pattern is valid UTF-8 and a valid expression (never in a build without patterns).
bool STRegExpValid(const std::string& pattern);

} // namespace telvina
