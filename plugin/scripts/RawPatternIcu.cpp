#include "RawPattern.h"

#include <unicode/regex.h>
#include <unicode/utf8.h>

namespace telvina {

namespace {

using Clock = std::chrono::steady_clock;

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

struct st_IcuText : RawPattern::Text {
    explicit st_IcuText(const std::string& line) : text(icu::UnicodeString::fromUTF8(line)) {}
    icu::UnicodeString text;
};

class IcuPattern : public RawPattern {
public:
    // The matcher belongs to the compiled pattern and is reset to each line in turn; between lines
    // it still refers to the last one, which is never read again.
    IcuPattern(std::unique_ptr<icu::RegexPattern> compiled, std::unique_ptr<icu::RegexMatcher> matcher)
        : compiled_(std::move(compiled)), matcher_(std::move(matcher)) {}

    eMatch matchWhole(const Text& line, const std::function<bool()>* abandon) override {
        const icu::UnicodeString& text = static_cast<const st_IcuText&>(line).text;
        st_MatchBudget budget{Clock::now() + kMatchTimeLimit, abandon};
        UErrorCode status = U_ZERO_ERROR;
        matcher_->setTimeLimit(kMatchSteps, status);
        matcher_->setMatchCallback(withinBudget, &budget, status);
        matcher_->reset(text);
        const bool whole = U_SUCCESS(status) && matcher_->matches(status);
        UErrorCode cleared = U_ZERO_ERROR;
        matcher_->setMatchCallback(nullptr, nullptr, cleared); // the budget lives on this stack only
        if (status == U_REGEX_TIME_OUT || status == U_REGEX_STOPPED_BY_CALLER) return eMatch::skipped;
        return U_SUCCESS(status) && whole ? eMatch::whole : eMatch::no;
    }

private:
    std::unique_ptr<icu::RegexPattern> compiled_;
    std::unique_ptr<icu::RegexMatcher> matcher_; // declared after its pattern, so it goes first
};

} // namespace

bool RawPattern::available() { return true; }

std::unique_ptr<RawPattern::Text> RawPattern::prepare(const std::string& line) {
    if (!isValidUtf8(line)) return nullptr;
    return std::make_unique<st_IcuText>(line);
}

std::unique_ptr<RawPattern> RawPattern::compile(const std::string& pattern) {
    if (!isValidUtf8(pattern)) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
    if (U_FAILURE(status)) return nullptr;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
    if (U_FAILURE(status)) return nullptr;
    return std::make_unique<IcuPattern>(std::move(compiled), std::move(matcher));
}

} // namespace telvina
