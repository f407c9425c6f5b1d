// The plug-in module as the stand-in host loads it: what it registers for each extension
// version, Phone_Version, the duplicate-installation check and custom prototypes.
#include "ShellTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace telvina {

namespace {

using shelltest::runFmhost;

struct st_Listing {
    std::string init;
    std::map<int, std::pair<std::string, std::string>> functions; // id -> name, prototype
    std::map<int, std::string> steps;
    std::vector<std::string> rest;
};

st_Listing parseListing(const shelltest::st_FmhostRun& run) {
    st_Listing listing;
    // The prefix decides where a line goes. Ids become map keys, so the order of registration is
    // not kept and a repeated id would overwrite the earlier entry.
    for (const std::string& line : run.lines()) {
        if (line.rfind("init ", 0) == 0) {
            listing.init = line.substr(5);
        } else if (line.rfind("function ", 0) == 0) {
            // The id starts at 9, the length of "function ". In "function 4 Phone_Disconnect ..."
            // idEnd is 10, the name starts at 11 and ends at the next space; the prototype may
            // contain spaces itself and takes the remainder.
            const std::size_t idEnd = line.find(' ', 9);
            const std::size_t nameEnd = line.find(' ', idEnd + 1);
            // With nothing after the name, nameEnd is npos: substr then clips the oversized length
            // to the end of the line, but npos + 1 wraps to 0 and would return the whole line as
            // the prototype, hence the explicit empty case.
            listing.functions[std::stoi(line.substr(9, idEnd - 9))] = {
                line.substr(idEnd + 1, nameEnd - idEnd - 1),
                nameEnd == std::string::npos ? "" : line.substr(nameEnd + 1)};
        } else if (line.rfind("step ", 0) == 0) {
            // Step names contain spaces, so everything after the id is the name: "step 203 Phone
            // Connect" gives 203 and "Phone Connect".
            const std::size_t idEnd = line.find(' ', 5);
            listing.steps[std::stoi(line.substr(5, idEnd - 5))] = line.substr(idEnd + 1);
        } else {
            // Answers to calculations end up here, as does any output of an unexpected kind; a
            // test that expects neither checks that this is empty.
            listing.rest.push_back(line);
        }
    }
    return listing;
}

// The exit code has to be 0 even for a version the plug-in refuses, because the refusal shows only
// in the init line.
st_Listing listAt(int extensionVersion, const std::string& input = "") {
    const auto run = runFmhost(
        {"--plugin", TELVINA_PLUGIN_BUNDLE, "--extension-version", std::to_string(extensionVersion), "--list"}, input);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return parseListing(run);
}

// Keyed by id, so a comparison covers the numbers as well as the names. There is no id 2.
const std::map<int, std::string> kFunctionNames = {
    {1, "Phone_Version"},    {3, "Phone_Connect"},    {4, "Phone_Disconnect"},       {5, "Phone_Dial"},
    {6, "Phone_Answer"},     {7, "Phone_Reject"},     {8, "Phone_HangUp"},           {9, "Phone_SetScriptEvent"},
    {10, "Phone_Get"},       {11, "Phone_Set"},       {12, "Phone_RawCommand"},      {13, "Phone_SetScriptRawEvent"},
    {14, "Phone_Consult"},   {15, "Phone_Alternate"}, {16, "Phone_Reconnect"},       {17, "Phone_Conference"},
    {18, "Phone_Transfer"},  {19, "Phone_Deflect"},   {20, "Phone_SetDoNotDisturb"}, {21, "Phone_SetForwarding"},
    {22, "Phone_SendDigits"}};

// Each step has the id of its function plus 200, as 205 for function 5; functions without a step,
// such as 7 and 10, leave gaps.
const std::map<int, std::string> kStepNames = {
    {203, "Phone Connect"},    {204, "Phone Disconnect"},       {205, "Phone Dial"},
    {206, "Phone Answer"},     {208, "Phone HangUp"},           {209, "Phone Set Script Event"},
    {211, "Phone Set Option"}, {212, "Phone Send Raw Command"}, {213, "Phone Set Script Raw Event"}};

// Drops the prototypes, whose text depends on the extension version, so that one table of names
// serves for every version.
std::map<int, std::string> namesOf(const st_Listing& listing) {
    std::map<int, std::string> names;
    for (const auto& [id, function] : listing.functions) names[id] = function.first;
    return names;
}

// One extension version and what it should get. The init result is kept as the text the listing
// prints, and documented matters only where functions is true.
struct st_VersionCase {
    int extensionVersion;
    const char* init;
    bool functions;
    bool documented;
    bool steps;
};

class RegistrationByExtensionVersion : public ::testing::TestWithParam<st_VersionCase> {};

TEST_P(RegistrationByExtensionVersion, RegistersWhatTheHostSupports) {
    const st_VersionCase& c = GetParam();
    const st_Listing listing = listAt(c.extensionVersion);
    EXPECT_EQ(listing.init, c.init);
    EXPECT_TRUE(listing.rest.empty());
    const std::map<int, std::string> none;
    EXPECT_EQ(namesOf(listing), c.functions ? kFunctionNames : none);
    EXPECT_EQ(listing.steps, c.steps ? kStepNames : none);
    // The listing prints a line break as a backslash and an n, so the search is for those
    // characters and not for a real line break. A refused version has no functions and skips this
    // loop.
    for (const auto& [id, function] : listing.functions)
        EXPECT_EQ(function.second.find("\\n/*\\n") != std::string::npos, c.documented) << function.second;
}

// The versions pin each limit from both sides: 49 is refused and 50 accepted, 54 lacks
// documentation and 55 has it, 56 lacks steps and 57 has them, 255 is accepted and 256 refused.
INSTANTIATE_TEST_SUITE_P(
    Versions, RegistrationByExtensionVersion,
    ::testing::Values(st_VersionCase{49, "-1", false, false, false}, st_VersionCase{256, "-1", false, false, false},
                      st_VersionCase{50, "65", true, false, false}, st_VersionCase{54, "65", true, false, false},
                      st_VersionCase{55, "65", true, true, false}, st_VersionCase{56, "65", true, true, false},
                      st_VersionCase{57, "65", true, true, true}, st_VersionCase{255, "65", true, true, true}),
    [](const ::testing::TestParamInfo<st_VersionCase>& info) {
        // GoogleTest needs unique names made of letters, digits and underscores, so a version may
        // be listed only once.
        return "Version" + std::to_string(info.param.extensionVersion);
    });

TEST(Registration, PrototypesCarryTheirDocumentationAsACComment) {
    const st_Listing documented = listAt(57);
    EXPECT_EQ(documented.functions.at(4).second,
              "Phone_Disconnect\\n/*\\nDisconnect from TeamCall or Telvina Server\\n\\n"
              "Result is 0 for success or an error code\\n*/");
    EXPECT_EQ(
        documented.functions.at(3).second,
        "Phone_Connect( serverIP ; serverPort ; timeout )\\n/*\\nConnect to TeamCall or Telvina Server\\n\\n"
        "serverIP - IPv4 address of server\\nserverPort - port number\\ntimeout - seconds (float, at most 60)\\n\\n"
        "Result is 0 for success or an error code\\n*/");
    // Version 54 is the last without documentation, so here the prototype is the complete text.
    const st_Listing bare = listAt(54);
    EXPECT_EQ(bare.functions.at(9).second, "Phone_SetScriptEvent( localDevice ; event ; scriptName )");
    EXPECT_EQ(bare.functions.at(21).second, "Phone_SetForwarding( localDevice ; type ; number )");
    EXPECT_EQ(bare.functions.at(22).second, "Phone_SendDigits( localDevice ; digits )");
}

TEST(Registration, ShutdownAtEndOfInputAndFunctionsAnswerBeforeIt) {
    // The comment and the blank line produce no output, and without --list neither does the
    // registration, so the single answer is all that is printed.
    const auto run = runFmhost({"--plugin", TELVINA_PLUGIN_BUNDLE}, "# a comment\n\nPhone_Version(\"3\")\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "= \"03000301\"\n");
}

TEST(PhoneVersion, AnswersByFormat) {
    // A format is a word in any case or a number, which may be followed by other text: "2 and
    // more" counts as 2. Whatever matches neither gets the short form, including "longer", an
    // empty text and a number of twenty digits.
    const struct {
        const char* call;
        const char* answer;
    } cases[] = {
        {"Phone_Version", "= \"3.0.3\""},
        {"Phone_Version()", "= \"3.0.3\""},
        {"Phone_Version(\"short\")", "= \"3.0.3\""},
        {"Phone_Version(\"SHORT\")", "= \"3.0.3\""},
        {"Phone_Version(\"long\")", "= \"Telvina 3.0.3\""},
        {"Phone_Version(\"Platform\")", "= \"Mac OS X\""},
        {"Phone_Version(\"AutoUpdate\")", "= \"03000301\""},
        {"Phone_Version(\"3\")", "= \"03000301\""},
        {"Phone_Version(3)", "= \"03000301\""},
        {"Phone_Version(\"2 and more\")", "= \"Mac OS X\""},
        {"Phone_Version(\"7\")", "= \"3.0.3\""},
        {"Phone_Version(\"0\")", "= \"3.0.3\""},
        {"Phone_Version(\"99999999999999999999\")", "= \"3.0.3\""},
        {"Phone_Version(\"longer\")", "= \"3.0.3\""},
        {"Phone_Version(\"\")", "= \"3.0.3\""},
        {"phone_version(\"long\")", "= \"Telvina 3.0.3\""},
    };
    std::string input;
    for (const auto& c : cases) input += std::string(c.call) + "\n";
    const auto run = runFmhost({"--plugin", TELVINA_PLUGIN_BUNDLE}, input);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = run.lines();
    // Stops here on a mismatch, since the loop below uses the line index to read cases and would
    // otherwise run past its end.
    ASSERT_EQ(lines.size(), std::size(cases)) << run.out << run.err;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].answer) << cases[i].call;
}

TEST(DuplicateInstallation, RefusedOnlyWhenInstalledBesideTheHostAndForTheUser) {
    shelltest::TempFolder folder;
    const std::string app = folder.makeFolder("app");
    const std::string support = folder.makeFolder("support");
    const std::string bundle = shelltest::copyBundle(folder.makeFolder("app/Extensions"));
    // Both runs share these arguments, so the second copy of the bundle is the only thing that
    // differs between them.
    const std::vector<std::string> arguments{"--plugin",         bundle,  "--app-folder", app,
                                             "--support-folder", support, "--list"};

    const st_Listing once = parseListing(runFmhost(arguments, ""));
    EXPECT_EQ(once.init, "65");

    shelltest::copyBundle(folder.makeFolder("support/FileMaker/Extensions"));
    // A refused plug-in registers nothing, so its function is unknown to the host and the call
    // gives "! 1200".
    const st_Listing twice = parseListing(runFmhost(arguments, "Phone_Version\n"));
    EXPECT_EQ(twice.init, "-2");
    EXPECT_TRUE(twice.functions.empty());
    EXPECT_TRUE(twice.steps.empty());
    EXPECT_EQ(twice.rest, std::vector<std::string>{"! 1200"});

    // Another folder name is another plug-in.
    const std::string renamed = shelltest::copyBundle(folder.makeFolder("app/Extensions"), "Other.bundle");
    // Both earlier copies are still in place, so it is the name of the loaded bundle that makes
    // the difference.
    EXPECT_EQ(
        parseListing(runFmhost({"--plugin", renamed, "--app-folder", app, "--support-folder", support, "--list"}, ""))
            .init,
        "65");
}

TEST(Prototypes, NameIsThePrototypeUpToItsFirstParenthesis) {
    shelltest::TempFolder folder;
    std::string strings = shelltest::builtStrings();
    strings += "\"String101\" = \"PhoneVersionOnly\";\n";              // no "(": the whole text
    strings += "\"String110\" = \"Phone_Get(what) (a) \\\"b\\\"\";\n"; // only the first "(" counts
    const std::string bundle = shelltest::copyBundle(folder.path(), "TelvinaPlugin.bundle", strings);
    std::string sparseStrings;
    for (const auto& line : {"\"String1\" = \"Telvina\";", "\"String103\" = \"Phone_Connect( serverIP )\";"})
        sparseStrings += std::string(line) + "\n";
    // Version 54 keeps documentation out of the prototypes, so they can be compared whole. The
    // calculation calls function 1 by its replaced name, which shows that the host finds it by the
    // name taken from the strings.
    const auto run =
        runFmhost({"--plugin", bundle, "--extension-version", "54", "--list"}, "PhoneVersionOnly(\"long\")\n");
    const st_Listing listing = parseListing(run);
    EXPECT_EQ(listing.functions.at(1),
              std::make_pair(std::string("PhoneVersionOnly"), std::string("PhoneVersionOnly")));
    EXPECT_EQ(listing.functions.at(10).first, "Phone_Get");
    EXPECT_EQ(listing.functions.at(10).second, "Phone_Get(what) (a) \"b\"");
    EXPECT_EQ(listing.rest, std::vector<std::string>{"= \"Telvina 3.0.3\""});

    // Missing entries: empty names and prototypes, registered all the same.
    const std::string sparse = shelltest::copyBundle(folder.path(), "Sparse.bundle", sparseStrings);
    const st_Listing partial = parseListing(runFmhost({"--plugin", sparse, "--extension-version", "54", "--list"}, ""));
    EXPECT_EQ(partial.init, "65");
    // The strings hold a prototype for function 3 only, yet the count has to match the full table.
    EXPECT_EQ(partial.functions.size(), kFunctionNames.size());
    EXPECT_EQ(partial.functions.at(3).first, "Phone_Connect");
    EXPECT_EQ(partial.functions.at(5), std::make_pair(std::string(), std::string()));
}

TEST(Fmhost, RejectsABadCommandLine) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{},
                                                      {"--plugin"},
                                                      {"--plugin", TELVINA_PLUGIN_BUNDLE, "--extension-version", "x"},
                                                      {"--plugin", TELVINA_PLUGIN_BUNDLE, "--bogus", "1"}}) {
        // The four command lines are an empty one, an option without its value, a version that is
        // no number and an unknown option. Each ends with 2 before anything is printed.
        const auto run = runFmhost(arguments, "");
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.empty());
    }
    // This command line is well formed but names a module that does not exist, which gives 1
    // instead of 2.
    EXPECT_EQ(runFmhost({"--plugin", "/nonexistent/Nothing.so"}, "").exitCode, 1);
}

TEST(Fmhost, CalculationLanguage) {
    const auto run = runFmhost({"--plugin", TELVINA_PLUGIN_BUNDLE, "--file", "Calls", "--scripts", "Ring;On Hang Up"},
                               "Get(FileName)\nScriptNames(Get(FileName))\nScriptNames(\"Other\")\n"
                               "Phone_Version(\"lo\\\"ng\")\nNoSuchFunction(1)\nPhone_Version(\"long\"\n"
                               "Phone_Version(\"long\") trailing\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // One answer for each of the seven input lines, in order. The escaped quote makes an unknown
    // format, hence the short version; another file's scripts, an unknown function, a missing
    // parenthesis and trailing text each give 1200. An error ends neither the run nor changes its
    // exit code.
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"= \"Calls\"", "= \"Ring\\rOn Hang Up\"", "! 1200", "= \"3.0.3\"",
                                                     "! 1200", "! 1200", "! 1200"}));
}

} // namespace

} // namespace telvina
