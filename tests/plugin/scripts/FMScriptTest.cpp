// FMScript values and the script queue, against a minimal host.
#include "FMScript.h"
#include "FMUtils.h"
#include "ScriptTestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace telvina {

using scripttest::ScriptTestHost;
using scripttest::text;
using scripttest::utf8;

namespace {

class ScriptQueue : public ::testing::Test {
protected:
    void TearDown() override { FMScript::runScheduledScripts(); } // no test leaves scripts behind

    ScriptTestHost host{"Calls", {"Ring", "Ring Back", "Hang Up"}};
};

fmx::Data number(double value) {
    fmx::Data data;
    fmx::FixPt fixed;
    fixed.AssignDouble(value);
    data.SetAsNumber(fixed);
    return data;
}

TEST_F(ScriptQueue, ConstructorsTakeTheWorkingFileFromTheHostUnlessGivenOne) {
    const FMScript unnamed;
    const FMScript named(text("Ring"));
    const FMScript withFile(text("Ring"), text(""));
    EXPECT_EQ(utf8(unnamed.getName()), "");
    EXPECT_EQ(utf8(unnamed.getWorkingFile()), "Calls");
    EXPECT_EQ(utf8(named.getWorkingFile()), "Calls");
    EXPECT_EQ(utf8(withFile.getWorkingFile()), "");
    for (const FMScript* script : {&unnamed, &named, &withFile})
        EXPECT_EQ(script->getControl(), FMScript::kDefaultControl);

    host.failEvaluations();
    EXPECT_EQ(utf8(FMScript(text("Ring")).getWorkingFile()), "");
    fmx::Text file = text("stale");
    FMUtils::GetDefaultFileName(file);
    EXPECT_EQ(utf8(file), "");
}

TEST_F(ScriptQueue, ParameterKeepsItsTypeThroughCopiesTheQueueAndTheHost) {
    fmx::Data value = number(42.5);
    FMScript script(text("Ring"), value);
    FMScript assigned(text("Hang Up"), text("Calls"));
    assigned = FMScript(script);
    assigned.schedule();

    fmx::Data digits;
    digits.SetAsText(text("007"), fmx::Locale(1));
    FMScript(text("Ring Back"), digits).schedule();

    FMScript::runScheduledScripts();
    ASSERT_EQ(host.started().size(), 2u);
    EXPECT_EQ(host.started()[0].name, "Ring");
    EXPECT_EQ(host.started()[0].parameter.GetNativeType(), fmx::Data::kDTNumber);
    EXPECT_DOUBLE_EQ(host.started()[0].parameter.GetAsNumber().AsFloat(), 42.5);
    EXPECT_EQ(host.started()[1].parameter.GetNativeType(), fmx::Data::kDTText);
    EXPECT_EQ(utf8(host.started()[1].parameter.GetAsText()), "007");
}

TEST_F(ScriptQueue, DrainRunsInQueueOrderAndDropsScriptsWithoutName) {
    FMScript ring(text("Ring"), text("Calls"));
    FMScript unnamed(text(""), text("Calls"));
    FMScript hangUp(text("Hang Up"), text("Other file"));
    ring.schedule(number(1));
    unnamed.schedule(number(2));
    hangUp.schedule(number(3));
    ring.schedule(number(4)); // changes ring's own parameter; the first copy keeps 1

    EXPECT_EQ(unnamed.run(), -1);
    FMScript::runScheduledScripts();
    EXPECT_EQ(host.startedNames(), (std::vector<std::string>{"Ring|1", "Hang Up|3", "Ring|4"}));
    EXPECT_EQ(host.started()[1].file, "Other file");
    EXPECT_EQ(utf8(ring.getParameter().GetAsText()), "4");

    host.clear();
    FMScript::runScheduledScripts();
    EXPECT_TRUE(host.started().empty());
}

TEST_F(ScriptQueue, ScriptNameMustBeAWholeNameOfTheCurrentFileInAnyCase) {
    const fmx::ExprEnv env = [] {
        fmx::ExprEnv bound;
        gHostLink.currentEnvironment(bound);
        return bound;
    }();
    const std::pair<const char*, bool> cases[] = {
        {"Ring", true}, {"RING BACK", true}, {"hang up", true},
        {"Rin", false}, {"Back", false},     {"Ring Back Later", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(FMScript::isNameValid(text(name), env), valid) << name;
    host.failEvaluations();
    EXPECT_FALSE(FMScript::isNameValid(text("Ring"), env));
}

// A host that starts scripts at once may let a script queue another; the queue is free meanwhile.
FMScript* gQueuedFromScript = nullptr;

TEST_F(ScriptQueue, ScriptRunningFromTheDrainCanQueueAnother) {
    FMScript follower(text("Hang Up"), text("Calls"));
    gQueuedFromScript = &follower;
    host.onStart([] {
        if (gQueuedFromScript) {
            FMScript* next = gQueuedFromScript;
            gQueuedFromScript = nullptr;
            next->schedule();
        }
    });
    FMScript(text("Ring"), text("Calls")).schedule();
    FMScript::runScheduledScripts();
    EXPECT_EQ(host.startedNames(), (std::vector<std::string>{"Ring|"}));
    FMScript::runScheduledScripts();
    EXPECT_EQ(host.startedNames(), (std::vector<std::string>{"Ring|", "Hang Up|"}));
}

TEST_F(ScriptQueue, ScriptsQueuedFromAnotherThreadWhileDrainingArriveInOrder) {
    constexpr int kScripts = 200;
    std::atomic<bool> done{false};
    std::thread receiver([&done] {
        FMScript script(text("Ring"), text("Calls"));
        for (int i = 0; i < kScripts; ++i) script.schedule(number(i));
        done = true;
    });
    while (!done) FMScript::runScheduledScripts();
    receiver.join();
    // One idle call hands over at most kScriptsPerIdle.
    for (std::size_t drain = 0; drain <= kScripts / FMScript::kScriptsPerIdle; ++drain) FMScript::runScheduledScripts();
    ASSERT_EQ(host.started().size(), static_cast<std::size_t>(kScripts));
    for (int i = 0; i < kScripts; ++i) EXPECT_EQ(host.started()[i].parameter.GetAsNumber().AsFloat(), i);
}

} // namespace

} // namespace telvina
