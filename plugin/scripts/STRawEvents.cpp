#include "STRawEvents.h"

#include <unicode/regex.h>
#include <unicode/utf8.h>

#include <memory>

namespace {

// Created with the plug-in and destroyed after the STLI client, whose receive thread uses it.
STRawEvents gPluginRawEvents __attribute__((init_priority(200)));

bool isValidUtf8(const std::string& bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    if (static_cast<std::size_t>(length) != bytes.size()) return false;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::unique_ptr<icu::RegexPattern> compile(const std::string& pattern) {
    if (!isValidUtf8(pattern)) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
    if (U_FAILURE(status)) return nullptr;
    return compiled;
}

using Clock = std::chrono::steady_clock;

// ICU's own limit counts steps of its engine (about a millisecond each on a fast machine); the
// callback, which ICU calls at each step, holds the match to the clock as well.
constexpr int32_t kMatchSteps = static_cast<int32_t>(kMatchTimeLimit.count());

struct st_MatchBudget {
    Clock::time_point deadline;
    const std::function<bool()>* abandon = nullptr;
};

UBool U_CALLCONV withinBudget(const void* context, int32_t) {
    const auto* budget = static_cast<const st_MatchBudget*>(context);
    if (budget->abandon && *budget->abandon && (*budget->abandon)()) return false;
    return Clock::now() < budget->deadline;
}

enum class eMatch { whole, no, skipped };

eMatch matchWhole(icu::RegexMatcher& matcher, const icu::UnicodeString& text, const std::function<bool()>* abandon) {
    st_MatchBudget budget{Clock::now() + kMatchTimeLimit, abandon};
    UErrorCode status = U_ZERO_ERROR;
    matcher.setTimeLimit(kMatchSteps, status);
    matcher.setMatchCallback(withinBudget, &budget, status);
    matcher.reset(text);
    const bool whole = U_SUCCESS(status) && matcher.matches(status);
    UErrorCode cleared = U_ZERO_ERROR;
    matcher.setMatchCallback(nullptr, nullptr, cleared); // the budget lives on this stack only
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STOPPED_BY_CALLER) return eMatch::skipped;
    return U_SUCCESS(status) && whole ? eMatch::whole : eMatch::no;
}

fmx::Text utf8Text(const std::string& bytes) {
    fmx::Text text;
    text.AssignWithLength(bytes.data(), static_cast<fmx::uint32>(bytes.size()), fmx::kEncodingUTF8);
    return text;
}

} // namespace

bool STRegExpValid(const std::string& pattern) { return compile(pattern) != nullptr; }

bool STRegExpMatch(const std::string& pattern, const std::string& text) {
    const std::unique_ptr<icu::RegexPattern> compiled = compile(pattern);
    if (!compiled || !isValidUtf8(text)) return false;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text); // outlives the matcher
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
    return U_SUCCESS(status) && matchWhole(*matcher, input, nullptr) == eMatch::whole;
}

STRawEvents& STRawEvents::pluginRawEvents() { return gPluginRawEvents; }

int STRawEvents::setScriptForPattern(FMScript& script, const std::string& pattern) {
    st_PatternEntry entry{script, compile(pattern), nullptr};
    if (entry.compiled) {
        UErrorCode status = U_ZERO_ERROR;
        entry.matcher.reset(entry.compiled->matcher(status));
        if (U_FAILURE(status)) entry.matcher.reset();
    }
    // Not assigned over the old entry, whose pattern would go before its matcher.
    scripts.erase(pattern);
    scripts.emplace(pattern, std::move(entry));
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
    if (scripts.empty() || !isValidUtf8(line)) return;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
    for (auto& [pattern, entry] : scripts) {
        if (abandon && abandon()) return;
        if (!entry.matcher) continue;
        const eMatch outcome = matchWhole(*entry.matcher, text, &abandon);
        if (outcome == eMatch::skipped) skipped.fetch_add(1, std::memory_order_relaxed);
        if (outcome != eMatch::whole) continue;
        fmx::Data parameter;
        parameter.SetAsText(utf8Text(line), fmx::Locale(fmx::Locale::kSystem), fmx::Data::kDTText);
        entry.script.schedule(parameter);
    }
}
