// Idle messages drain the script queue only while the plug-in is initialised, and only for the
// idle kinds that allow scripts. Sent to the entry point linked into this test.
#include "FMScript.h"
#include "PluginEntry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvina {

namespace {

std::vector<std::string> gStarted;

fmx::errcode recordStart(const fmx::Text&, const fmx::Text& script, fmx::uchar, const fmx::Data&) {
    std::string name(script.GetSize() + 1, '\0');
    name.resize(script.GetBytes(name.data(), static_cast<fmx::uint32>(name.size())));
    gStarted.push_back(name);
    return 0;
}

std::intptr_t send(fmx::uchar messageKind, std::intptr_t parameter1 = 0) {
    fmx::ExternCallBlock block;
    block.extensionVersion = 56; // no script steps: no host needed behind the registration
    block.messageKind = messageKind;
    block.parameter1 = parameter1;
    block.startScript = recordStart;
    FMExternCallProc(&block);
    return block.result;
}

void queue(const char* name) {
    fmx::Text script;
    script.Assign(name);
    fmx::Text file;
    file.Assign("Calls");
    FMScript(script, file).schedule();
}

std::vector<std::string> idle(fmx::int32 kind) {
    gStarted.clear();
    send(fmx::kMsgIdle, kind);
    return gStarted;
}

using Names = std::vector<std::string>;

TEST(IdleMessages, RunQueuedScriptsWhileInitialisedForKinds0To2) {
    queue("Early");
    EXPECT_EQ(idle(fmx::kIdleSafe), Names{});

    ASSERT_EQ(send(fmx::kMsgInit), fmx::kInitAccepted);
    EXPECT_EQ(idle(fmx::kIdleNoScripts), Names{});
    EXPECT_EQ(idle(fmx::kIdleUnsafe), Names{});
    queue("Second");
    EXPECT_EQ(idle(fmx::kIdleSemiSafe), (Names{"Early", "Second"}));
    queue("Third");
    EXPECT_EQ(idle(fmx::kIdleSemiSafeScripts), Names{"Third"});
    queue("Fourth");
    EXPECT_EQ(idle(fmx::kIdleSafe), Names{"Fourth"});

    queue("Late");
    send(fmx::kMsgShutdown);
    EXPECT_EQ(idle(fmx::kIdleSafe), Names{});
    FMScript::runScheduledScripts(); // leave the queue empty
}

} // namespace

} // namespace telvina
