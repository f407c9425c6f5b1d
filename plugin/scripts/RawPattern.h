// RawPattern: one compiled raw-event pattern with its matcher. The engine is ICU's regular
// expressions (RawPatternIcu.cpp); a build without ICU (Windows, for want of an ICU build there)
// has none (RawPatternNone.cpp): available() is false and no pattern compiles.
//
// A RawPattern keeps its matcher's state between lines: one thread at a time uses it (the
// call-event dispatch's lock guards the table that holds it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace telvina {

// The longest one pattern may take to match one line.
constexpr std::chrono::milliseconds kMatchTimeLimit{1000};

class RawPattern {
public:
    enum class eMatch { whole, no, skipped };

    // A line made ready for matching once, then matched against every pattern in turn.
    class Text {
    public:
        virtual ~Text() = default;
    };
    // Null when the line (UTF-8) is not valid UTF-8, or the build has no pattern engine: such a
    // line matches nothing.
    static std::unique_ptr<Text> prepare(const std::string& line);

    // Whether this build has a pattern engine.
    static bool available();
    // Null when the pattern (UTF-8) is not valid UTF-8 or not a valid expression.
    static std::unique_ptr<RawPattern> compile(const std::string& pattern);

    virtual ~RawPattern() = default;
    // Whether the whole line (made by prepare) matches; letter case counts unless the pattern says
    // otherwise. skipped: the match passed kMatchTimeLimit, or abandon (looked at while the match
    // runs, when given) became true.
    virtual eMatch matchWhole(const Text& line, const std::function<bool()>* abandon) = 0;
};

} // namespace telvina
