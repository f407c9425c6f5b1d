// The call-control waits: one pending request per extension, and a confirmation that counts only
// for a request that waits for it.
#include "cCallControlWaits.h"

#include <gtest/gtest.h>

namespace telvina {

namespace {

constexpr uint32_t longWait = 30; // never reached: each wait below is decided before it sleeps

TEST(CallControlWaits, OneRequestPerExtensionAtATime) {
    cCallControlWaits waits;
    EXPECT_TRUE(waits.begin("201"));
    EXPECT_FALSE(waits.begin("201"));
    EXPECT_TRUE(waits.begin("202"));
    waits.finish("201");
    EXPECT_TRUE(waits.begin("201"));
}

TEST(CallControlWaits, AConfirmationCountsOnlyForAWaitingRequest) {
    cCallControlWaits waits;
    // A notification takes the waiting request when it comes, as the registry does.
    const auto notify = [&waits](ePhoneRequest kind) {
        waits.setNotificationAfterWait("201", kind, waits.waitingRequest("201"));
    };
    notify(ePhoneRequest::holdCall); // no request was ever sent
    EXPECT_FALSE(waits.waitForLoop("201", ePhoneRequest::holdCall, 0));

    ASSERT_TRUE(waits.begin("201"));
    waits.finish("201");
    notify(ePhoneRequest::holdCall); // none waits now
    EXPECT_TRUE(waits.begin("201")) << "a late confirmation must not stand for the next request";

    notify(ePhoneRequest::answerCall);
    EXPECT_TRUE(waits.waitForLoop("201", ePhoneRequest::answerCall, longWait));
    notify(ePhoneRequest::holdCall); // recorded once, not overwritten
    EXPECT_TRUE(waits.waitForLoop("201", ePhoneRequest::answerCall, longWait));
    EXPECT_FALSE(waits.waitForLoop("201", ePhoneRequest::holdCall, 0));
}

// A client may send its next request as soon as it reads a report's line, before the report is
// recorded: the report confirms only a request that waited when it came.
TEST(CallControlWaits, AReportCountsOnlyForTheRequestThatWaitedWhenItCame) {
    struct st_Case {
        const char* name;
        ePhoneRequest kind;
        bool service;
        bool earlierRequest; // the report came while an earlier request waited, since answered
    };
    const st_Case cases[] = {
        {"HoldCall after the phone's own report", ePhoneRequest::holdCall, false, false},
        {"HoldCall after the report of an earlier request", ePhoneRequest::holdCall, false, true},
        {"AlternateCall after the phone's own report", ePhoneRequest::alternateCall, true, false},
        {"AlternateCall after the report of an earlier request", ePhoneRequest::alternateCall, true, true},
    };
    for (const st_Case& c : cases) {
        SCOPED_TRACE(c.name);
        cCallControlWaits waits;
        const auto record = [&waits, &c](uint64_t waiting) {
            if (c.service)
                waits.confirmService("201", c.kind, waiting);
            else
                waits.setNotificationAfterWait("201", c.kind, waiting);
        };
        if (c.earlierRequest) {
            ASSERT_TRUE(waits.begin("201"));
        }
        const uint64_t whenReported = waits.waitingRequest("201");
        if (c.earlierRequest) waits.finish("201");
        ASSERT_TRUE(c.service ? waits.beginService("201", {c.kind, "", ""}) : waits.begin("201"));
        record(whenReported);
        EXPECT_NE(waits.waitingRequest("201"), 0u) << "the earlier report confirmed the new request";
        record(waits.waitingRequest("201")); // the report of the request itself
        EXPECT_TRUE(waits.waitForLoop("201", c.kind, longWait));
    }
}

TEST(CallControlWaits, TransferFactsArePerExtension) {
    cCallControlWaits waits;
    EXPECT_FALSE(waits.held("201"));
    EXPECT_EQ(waits.transferTarget("201"), "");
    waits.setHeld("201", true);
    waits.setTransferTarget("201", "555");
    EXPECT_TRUE(waits.held("201"));
    EXPECT_EQ(waits.transferTarget("201"), "555");
    EXPECT_FALSE(waits.held("202"));
    EXPECT_EQ(waits.transferTarget("202"), "");
}

} // namespace

} // namespace telvina
