// Raw-event patterns: whole-line matching and the pattern table.
#include "STRawEvents.h"
#include "ScriptTestHost.h"

#include <gtest/gtest.h>

namespace telvina {

using scripttest::ScriptTestHost;
using scripttest::text;

namespace {

using Names = std::vector<std::string>;

// The matching rules of the pattern table (with its patterns compiled when they are set).
struct st_MatchCase {
    const char* pattern;
    const char* line;
    bool matches;
};
// A pattern has to cover the whole line: "Delivered" fails on a longer line where "Delivered.*"
// matches. Case counts unless the pattern turns it off with (?i). Counting is by character, not
// byte, so the dot in "M.ller" takes both bytes of the umlaut, and .{7} covers "noCause". An
// invalid expression, or a pattern or line that is not UTF-8, gives no match and no error.
const st_MatchCase kMatchCases[] = {
    {"Delivered.*", "Delivered 201 newCall 201 555 201 \"\"", true},
    {"Delivered", "Delivered 201 newCall 201 555 201 \"\"", false},
    {"Delivered", "Delivered", true},
    {".*555.*", "Delivered 201 newCall 201 555 201", true},
    {"delivered.*", "Delivered 201", false},
    {"(?i)delivered.*", "Delivered 201", true},
    {"error_ind SUCCESS \\w+", "error_ind SUCCESS MonitorStart", true},
    {"Held 201 .{7} 201", "Held 201 noCause 201", true},
    {"M.ller", "M\xC3\xBCller", true}, // one character, two bytes
    {"M\xC3\xBCller.*", "M\xC3\xBCller 201", true},
    {"((", "((", false}, // not a valid expression
    {"[a-", "[a-", false},
    {".*", "ab\xFF", false},   // line not UTF-8
    {"\xFF.*", "\xFF", false}, // pattern not UTF-8
    {".*", "M\xC3", false},    // cut inside a character
};

TEST(RawEventMatch, ValidityOfPatterns) {
    EXPECT_TRUE(STRegExpValid("Delivered.*"));
    EXPECT_TRUE(STRegExpValid("(?i)x"));
    EXPECT_FALSE(STRegExpValid("(("));
    // The expression is refused because its upper repeat count is below the lower one.
    EXPECT_FALSE(STRegExpValid("a{2,1}"));
    // C3 opens a two-byte UTF-8 character whose second byte is absent, so the pattern is refused
    // before its syntax matters.
    EXPECT_FALSE(STRegExpValid("\xC3"));
}

class PatternTable : public ::testing::Test {
protected:
    // The result is 0 even for a pattern that does not compile; the table accepts it here and
    // passes over it when a line is matched.
    void set(const std::string& pattern, const std::string& script) {
        FMScript entry(text(script), text("Calls"));
        EXPECT_EQ(table.setScriptForPattern(entry, pattern), 0);
    }
    // Scheduling only queues the matching scripts; they start in runScheduledScripts. The record
    // is cleared first, so the names returned belong to this line alone.
    Names fired(const std::string& line) {
        host.clear();
        table.scheduleScriptsForMessage(line);
        FMScript::runScheduledScripts();
        return host.startedNames();
    }

    // Members are built in this order and destroyed in reverse, so the host is in place before the
    // table exists and outlives it. Its file name is the one that set() gives each script.
    ScriptTestHost host{"Calls", {}};
    STRawEvents table;
};

// The order comes from the patterns, not from the order of setting or the script names: "D.*"
// sorts before "Delivered.*" because a dot is a smaller byte than e, so A starts before B although
// it was set later.
TEST_F(PatternTable, MatchingPatternsQueueTheirScriptsInByteOrderWithTheLine) {
    set("Delivered.*", "B");
    set("D.*", "A");
    set("Established.*", "C");
    const std::string line = "Delivered 201 newCall 201 555 201 \"\"";
    EXPECT_EQ(fired(line), (Names{"A|" + line, "B|" + line}));
    EXPECT_EQ(fired("Established 201 x"), (Names{"C|Established 201 x"}));
    EXPECT_EQ(fired("Queued 305"), Names{});
}

TEST_F(PatternTable, WholeLineMustMatchAsUtf8) {
    for (const st_MatchCase& c : kMatchCases) {
        // The table has to be emptied for each case; a pattern left from an earlier one could
        // match this line and spoil the count.
        table.removeAllScripts();
        set(c.pattern, "S");
        EXPECT_EQ(fired(c.line).size(), c.matches ? 1u : 0u) << c.pattern << " / " << c.line;
    }
}

TEST_F(PatternTable, EachLineIsMatchedAfreshAgainstTheSamePatterns) {
    set("Delivered (\\d+) .*", "A");
    set("(?i)error_ind \\w+ .*", "B");
    // The four lines alternate between match and failure, so a result or capture kept from one
    // line would show up in the next.
    EXPECT_EQ(fired("Delivered 201 x"), (Names{"A|Delivered 201 x"}));
    EXPECT_EQ(fired("Delivered x 201"), Names{});
    EXPECT_EQ(fired("ERROR_IND SUCCESS MakeCall"), (Names{"B|ERROR_IND SUCCESS MakeCall"}));
    EXPECT_EQ(fired("Delivered 305 y"), (Names{"A|Delivered 305 y"}));
}

TEST_F(PatternTable, LineReachesTheScriptAsUtf8Text) {
    set("Delivered.*", "A");
    host.clear();
    table.scheduleScriptsForMessage("Delivered 201 M\xC3\xBCller");
    FMScript::runScheduledScripts();
    ASSERT_EQ(host.started().size(), 1u);
    // The units are compared directly, without going back through UTF-8: the two bytes of the
    // umlaut must have become the single unit U+00FC.
    EXPECT_EQ(host.started()[0].parameter.GetAsText().units(), u"Delivered 201 M\u00FCller");
    EXPECT_EQ(host.started()[0].parameter.GetNativeType(), fmx::Data::kDTText);
}

TEST_F(PatternTable, SettingReplacesByPatternAndRemovingGoesByPatternOrName) {
    set("A.*", "First");
    set("A.*", "Second");
    set("B.*", "Second");
    set("C.*", "Anruf f\xC3\xBCr");
    set("D.*", "Other");
    // Five calls leave four entries, because the second "A.*" replaced the script of the first.
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(fired("A"), (Names{"Second|A"}));

    // One name can belong to several patterns, and this removes both "A.*" and "B.*". Removing a
    // name or pattern that is not in the table also returns 0, so the result does not tell whether
    // anything was removed.
    EXPECT_EQ(table.removeScriptsWithName("Second"), 0);
    EXPECT_EQ(table.removeScriptsWithName("Anruf f\xC3\xBCr"), 0);
    EXPECT_EQ(table.removeScriptsWithName("Nobody"), 0);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(fired("D"), (Names{"Other|D"}));

    EXPECT_EQ(table.removeScriptForPattern("Z.*"), 0);
    EXPECT_EQ(table.removeScriptForPattern("D.*"), 0);
    EXPECT_TRUE(table.empty());

    set("E.*", "Other");
    EXPECT_EQ(table.removeAllScripts(), 0);
    EXPECT_TRUE(table.empty());
}

TEST_F(PatternTable, InvalidPatternInTheTableIsSkipped) {
    set("((", "Broken");
    set("X.*", "Works");
    // The line is identical to the broken pattern, so this also rules out a plain text comparison
    // as a fallback.
    EXPECT_EQ(fired("(("), Names{});
    EXPECT_EQ(fired("X1"), (Names{"Works|X1"}));
}

} // namespace

} // namespace telvina
