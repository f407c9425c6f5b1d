// The bundle stand-in's reader of strings resources.
#include "HostBundle.h"

#include <gtest/gtest.h>

namespace telvina {

namespace {

TEST(BundleStrings, ReadsEntriesWithEscapesAndSkipsTheRest) {
    // Entries may use either line ending and need no spaces around the equals sign. One without
    // its semicolon, closing quote or quoted key is dropped without harming later lines, and a
    // repeated key takes the last value.
    const hostbundle::StringTable table = hostbundle::parseStrings(
        "// comment\r\n"
        "\"String1\" = \"Telvina\";\r\n"
        "  \"String2\"=\"a \\\"quoted\\\" \\\\ word\\nnext\";\n"
        "\"String3\" = \"caf\xC3\xA9\";\n"
        "\"NoSemicolon\" = \"x\"\n"
        "\"Unclosed\" = \"x;\n"
        "Bare = \"x\";\n"
        "\"String1\" = \"Later wins\";\n");
    EXPECT_EQ(table,
              (hostbundle::StringTable{
                  {"String1", u"Later wins"}, {"String2", u"a \"quoted\" \\ word\nnext"}, {"String3", u"caf\u00E9"}}));
}

TEST(BundleStrings, MissingTableOrKeyGivesTheDefault) {
    // The folder name is found despite the closing slash and without the folder existing.
    const hostbundle::Bundle bundle("/nonexistent/Some.bundle/");
    EXPECT_EQ(bundle.folderName(), "Some.bundle");
    EXPECT_EQ(bundle.localizedString("String1", u"String1", "Localizable"), u"String1");
}

} // namespace

} // namespace telvina
