// Deadlines, sleeping and error-number mapping.
#include "SErrors.h"
#include "SUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <netdb.h>
#include <sys/time.h>

namespace telvina {

TEST(SUtils, SystemErrorsMapToPluginNumbers) {
    const std::pair<int, int> cases[] = {
        {0, 0},
        {EPERM, -3200},
        {ENOENT, -43},
        {EINTR, -3203},
        {EBADF, -3208},
        {EDEADLK, -3234},
        {ENOMEM, -620},
        {EBUSY, -3215},
        {EINVAL, -50},
        {EAGAIN, -3210},
        {ENOTSOCK, -3237},
        {ENOPROTOOPT, -3241},
        {ENOTCONN, -3256},
        {ETIMEDOUT, -3259},
        {ECONNRESET, 2400},
        {EPIPE, 2400},
    };
    for (const auto& [system, plugin] : cases) EXPECT_EQ(ReadERRNO(system), plugin) << system;
}

// The resolver's codes are small negative numbers: passed on as they are, EAI_BADFLAGS (-1) would
// read as a refused connection and EAI_FAIL (-4) as "Not implemented".
TEST(SErrors, ResolverCodesMapToNumbersOfTheirOwn) {
    const std::pair<int, int> cases[] = {
        {0, 0},           {EAI_NONAME, 2470},   {EAI_NODATA, 2470}, {EAI_ADDRFAMILY, 2470}, {EAI_AGAIN, 2471},
        {EAI_FAIL, 2471}, {EAI_BADFLAGS, 2471}, {EAI_MEMORY, 2471}, {EAI_SYSTEM, 2471},     {EAI_SERVICE, -50},
    };
    for (const auto& [resolver, plugin] : cases) {
        EXPECT_EQ(ResolverError(resolver), plugin) << resolver;
        EXPECT_NE(ErrorMessage(ResolverError(resolver)), "Uknown error") << resolver;
    }
}

TEST(SUtils, DeadlinesAreNormalisedAndNeverInThePast) {
    for (float seconds : {0.0f, 0.25f, 0.999f, 1.5f, 12.75f}) {
        timeval before{};
        gettimeofday(&before, nullptr);
        timespec deadline = createTimeout(seconds);
        ASSERT_GE(deadline.tv_nsec, 0);
        ASSERT_LT(deadline.tv_nsec, 1000000000L);
        double ahead = (deadline.tv_sec - before.tv_sec) + (deadline.tv_nsec / 1e9 - before.tv_usec / 1e6);
        EXPECT_GE(ahead, seconds - 1e-3) << seconds;
        EXPECT_LT(ahead, seconds + 1.0) << seconds;
    }
    // Negative or non-numeric durations mean "now" rather than an invalid deadline.
    for (float seconds : {-2.5f, std::nanf("")}) {
        timespec deadline = createTimeout(seconds);
        EXPECT_GE(deadline.tv_nsec, 0);
        EXPECT_LT(deadline.tv_nsec, 1000000000L);
    }
    // A duration too long for the clock, or an infinite one, is a wait of decades, not one that
    // wraps into the past and ends at once.
    for (float seconds : {1e20f, 3e38f, INFINITY}) {
        timeval before{};
        gettimeofday(&before, nullptr);
        timespec deadline = createTimeout(seconds);
        EXPECT_GT(deadline.tv_sec - before.tv_sec, 365L * 24 * 3600) << seconds;
        EXPECT_GE(deadline.tv_nsec, 0);
        EXPECT_LT(deadline.tv_nsec, 1000000000L);
    }
    fsleep(-1.0); // returns at once instead of sleeping "for ever"
    fsleep(std::nan(""));
    fsleep(0.01);
}

} // namespace telvina
