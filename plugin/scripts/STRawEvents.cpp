#include "STRawEvents.h"

namespace telvina {

namespace {

// Created with the plug-in and destroyed after the STLI client, whose receive thread uses it.
STRawEvents gPluginRawEvents __attribute__((init_priority(200)));

fmx::Text utf8Text(const std::string& bytes) {
    fmx::Text text;
    text.AssignWithLength(bytes.data(), static_cast<fmx::uint32>(bytes.size()), fmx::kEncodingUTF8);
    return text;
}

} // namespace

bool STRegExpValid(const std::string& pattern) { return RawPattern::compile(pattern) != nullptr; }

STRawEvents& STRawEvents::pluginRawEvents() { return gPluginRawEvents; }

int STRawEvents::setScriptForPattern(FMScript& script, const std::string& pattern) {
    scripts.insert_or_assign(pattern, st_PatternEntry{script, RawPattern::compile(pattern)});
    return 0;
}

int STRawEvents::removeAllScripts() {
    scripts.clear();
    return 0;
}

int STRawEvents::removeScriptForPattern(const std::string& pattern) {
    scripts.erase(pattern);
    return 0;
}

int STRawEvents::removeScriptsWithName(const std::string& name) {
    const fmx::Text wanted = utf8Text(name);
    std::erase_if(scripts, [&wanted](const auto& entry) { return entry.second.script == wanted; });
    return 0;
}

void STRawEvents::scheduleScriptsForMessage(const std::string& line, const std::function<bool()>& abandon) {
    if (scripts.empty()) return;
    // Converted once for all the patterns, not once for each.
    const std::unique_ptr<RawPattern::Text> text = RawPattern::prepare(line);
    if (!text) return;
    for (auto& [pattern, entry] : scripts) {
        if (abandon && abandon()) return;
        if (!entry.pattern) continue;
        const RawPattern::eMatch outcome = entry.pattern->matchWhole(*text, &abandon);
        if (outcome == RawPattern::eMatch::skipped) skipped.fetch_add(1, std::memory_order_relaxed);
        if (outcome != RawPattern::eMatch::whole) continue;
        fmx::Data parameter;
        parameter.SetAsText(utf8Text(line), fmx::Locale(fmx::Locale::kSystem), fmx::Data::kDTText);
        entry.script.schedule(parameter);
    }
}

} // namespace telvina
