// The call-control waits: one pending request per extension, and a confirmation that counts only
// for a request that waits for it.
#include "cCallControlWaits.h"

#include <gtest/gtest.h>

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
    waits.setNotificationAfterWait("201", ePhoneRequest::holdCall); // no request was ever sent
    EXPECT_FALSE(waits.waitForLoop("201", ePhoneRequest::holdCall, 0));

    ASSERT_TRUE(waits.begin("201"));
    waits.finish("201");
    waits.setNotificationAfterWait("201", ePhoneRequest::holdCall); // none waits now
    EXPECT_TRUE(waits.begin("201")) << "a late confirmation must not stand for the next request";

    waits.setNotificationAfterWait("201", ePhoneRequest::answerCall);
    EXPECT_TRUE(waits.waitForLoop("201", ePhoneRequest::answerCall, longWait));
    waits.setNotificationAfterWait("201", ePhoneRequest::holdCall); // recorded once, not overwritten
    EXPECT_TRUE(waits.waitForLoop("201", ePhoneRequest::answerCall, longWait));
    EXPECT_FALSE(waits.waitForLoop("201", ePhoneRequest::holdCall, 0));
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
