// Host messages sent straight to a loaded module: string queries, a refused script step,
// preferences while preferences are open, shutdown and the documentation switch.
#include "ShellTestSupport.h"
#include "cPluginHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace telvina {

namespace {

// The size of this text also sets the buffer limits in the fit test below, so a changed text needs
// no other edit there.
const std::u16string kString2 =
    u"Telephony for your database: connects to a Telvina or other STLI server, dials, answers and hangs up calls, "
    u"and runs your scripts when calls arrive.";

// What the plug-in registers with a host of extension version 57 or later.
constexpr std::size_t kFunctions = 21;
constexpr std::size_t kSteps = 9;

// A fresh copy of the bundle in a temporary folder, loaded by the stand-in host.
class LoadedPlugin : public ::testing::Test {
protected:
    // Each copy name gives the bundle a folder of its own, so a test that loads more than once
    // passes a different name each time. The new host is built before the assignment destroys the
    // old one, so a test that must not have two hosts alive at once resets host first.
    void load(fmx::int16 extensionVersion = 57, const std::string& copy = "first") {
        st_HostOptions options;
        options.pluginPath = shelltest::copyBundle(folder.makeFolder(copy));
        options.extensionVersion = extensionVersion;
        host = std::make_unique<cPluginHost>(options);
    }

    // Folds the error and the value into one string, so one comparison covers both outcomes: error
    // 1200 becomes "! 1200", and error 0 gives the formatted result.
    std::string calculate(const std::string& calculation) {
        fmx::Data result;
        const fmx::errcode error = host->calculate(calculation, result);
        return error ? "! " + std::to_string(error) : formatValue(result);
    }

    // Declared before host and therefore destroyed after it, so the bundle's files outlive the
    // host that loaded them.
    shelltest::TempFolder folder;
    std::unique_ptr<cPluginHost> host;
};

TEST_F(LoadedPlugin, StringQueriesByKind) {
    load();
    ASSERT_EQ(host->initialise(), fmx::kInitAccepted);
    EXPECT_EQ(host->getString(fmx::kStringName, 256), u"Telvina");
    EXPECT_EQ(host->getString(fmx::kStringPreferences, 1024), kString2);
    EXPECT_EQ(host->getString(fmx::kStringOptions, 256), u"TLVN1YnYYnn");
    // The prefilled text must come back as it was, which tells a query that gets no answer from
    // one answered with an empty string.
    EXPECT_EQ(host->getString(fmx::kStringHelpUrl, 256, u"untouched"), u"untouched");
    EXPECT_EQ(host->getString(130, 256, u"untouched"), u"untouched");
}

TEST_F(LoadedPlugin, StringThatDoesNotFitLeavesTheBufferEmpty) {
    load();
    ASSERT_EQ(host->initialise(), fmx::kInitAccepted);
    const auto length = static_cast<fmx::uint32>(kString2.size());
    // The two strings have different limits. The preferences text needs two units beyond its
    // length, since length + 1 already empties the buffer. The options string has 11 characters
    // and needs only one more: a size of 12 takes it, 11 does not.
    EXPECT_EQ(host->getString(fmx::kStringPreferences, length + 2, u"old"), kString2);
    EXPECT_EQ(host->getString(fmx::kStringPreferences, length + 1, u"old"), u"");
    EXPECT_EQ(host->getString(fmx::kStringPreferences, length, u"old"), u"");
    EXPECT_EQ(host->getString(fmx::kStringOptions, 12, u"old"), u"TLVN1YnYYnn");
    EXPECT_EQ(host->getString(fmx::kStringOptions, 11, u"old"), u"");
}

TEST_F(LoadedPlugin, RefusedScriptStepUndoesEveryRegistration) {
    for (fmx::int16 refused : {203, 209, 213}) {
        load(57, std::to_string(refused));
        // The refusal has to be set up before initialise, because the plug-in registers its steps
        // while it handles that message.
        host->refuseStep(refused);
        EXPECT_EQ(host->initialise(), fmx::kInitFailed) << refused;
        EXPECT_TRUE(host->functions().empty()) << refused;
        EXPECT_TRUE(host->steps().empty()) << refused;
        EXPECT_EQ(calculate("Phone_Version"), "! 1200");
        // Drops this pass's host before the next pass loads another copy.
        host.reset();
    }
}

// With extension version 56 the same refusal of step 203 must not fail the start, and the full set
// of functions stays registered.
TEST_F(LoadedPlugin, RefusedStepDoesNotMatterBeforeVersion57) {
    load(56);
    host->refuseStep(203);
    EXPECT_EQ(host->initialise(), fmx::kInitAccepted);
    EXPECT_EQ(host->functions().size(), kFunctions);
}

TEST_F(LoadedPlugin, SecondPreferencesMessageWhileTheFirstRunsDoesNothing) {
    load();
    ASSERT_EQ(host->initialise(), fmx::kInitAccepted);
    int windowsOpened = 0;
    // The callback sends the message again from inside the open window. If the plug-in handled it,
    // the callback would run again inside itself and the count would pass 1. The later call must
    // raise the count to 2, which shows that the block ends when the window closes.
    host->onModalAlert([&] {
        ++windowsOpened;
        host->preferences(); // the host delivers this while the window is open
    });
    host->preferences();
    EXPECT_EQ(windowsOpened, 1);
    host->preferences();
    EXPECT_EQ(windowsOpened, 2);
}

TEST_F(LoadedPlugin, ShutdownRemovesEverything) {
    load();
    ASSERT_EQ(host->initialise(), fmx::kInitAccepted);
    // Checked first so that the empty lists after shutdown prove a removal and not a start that
    // registered nothing.
    ASSERT_EQ(host->steps().size(), kSteps);
    host->shutdown();
    EXPECT_TRUE(host->functions().empty());
    EXPECT_TRUE(host->steps().empty());
    host->idle(fmx::kIdleSafe); // after shutdown: ignored
}

TEST_F(LoadedPlugin, DocumentationSwitchedOffAndOnAgain) {
    load();
    ASSERT_EQ(host->initialise(), fmx::kInitAccepted);
    const std::string documented = host->functions().at(3).prototype;
    const std::string bare = "Phone_Connect( serverIP ; serverPort ; timeout )";
    // A search limited to position 0 tests for a prefix: the documented prototype is the bare one
    // followed by a line that opens a comment.
    ASSERT_EQ(documented.rfind(bare + "\n/*\n", 0), 0u);

    // The rows run in order on one loaded plug-in, so each starts from the state the row before it
    // left. "OFF" switches the documentation off in any case of letters, while "no" and an empty
    // text switch it on. The last two rows fail with -50 and must leave it on, as the fourth row
    // set it.
    const struct {
        const char* calculation;
        const char* answer;
        bool documentedAfter;
    } steps[] = {
        {"Phone_Set(\"inlineDocumentation\"; \"OFF\")", "\"off\"", false},
        {"Phone_Set(\"INLINEDOCUMENTATION\"; \"no\")", "\"on\"", true},
        {"Phone_Set(\"inlineDocumentation\"; \"off\")", "\"off\"", false},
        {"Phone_Set(\"inlineDocumentation\"; \"\")", "\"on\"", true},
        {"Phone_Set(\"inlineDocumentation\")", "! -50", true},
        {"Phone_Set(\"serverIP\"; \"off\")", "! -50", true},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(calculate(step.calculation), step.answer) << step.calculation;
        EXPECT_EQ(host->functions().at(3).prototype, step.documentedAfter ? documented : bare) << step.calculation;
        // The prototype held by the host changes with the switch, so the counts are checked after
        // each row to show that no function or step was lost or registered twice.
        EXPECT_EQ(host->functions().size(), kFunctions);
        EXPECT_EQ(host->steps().size(), kSteps);
    }
}

TEST_F(LoadedPlugin, IdleBeforeInitialiseAndUnknownMessagesAreIgnored) {
    load();
    // Nothing is expected of these messages themselves. The test is that a later initialise still
    // succeeds and registers the full set of functions.
    for (fmx::int32 kind : {0, 1, 2, 3, 4, 9}) host->idle(kind);
    host->preferences();
    EXPECT_EQ(host->initialise(), fmx::kInitAccepted);
    EXPECT_EQ(host->functions().size(), kFunctions);
}

} // namespace

} // namespace telvina
