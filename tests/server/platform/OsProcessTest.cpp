// What the system tells of this process: the pieces of Linux's /proc texts, and the values of this
// very process as the metrics page shows them.
#include "OsProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace telvina {

namespace {

// A case whose wanted is empty means the text must yield no value, not 0.
struct ProcFieldCase {
    const char* what;
    std::optional<double> found;
    std::optional<double> wanted;
};

// The texts as /proc/self gives them; a command name may hold blanks and parentheses.
TEST(ProcessStats, FieldsAreReadFromTheTextsOfProcSelf) {
    // The name here is "Telvina) (x y", so fields must be counted from the last closing
    // parenthesis. User and system time are 250 and 130 ticks: 380 at 100 a second make 3.8 s. The
    // start, 123456 ticks, makes 1234.56 s.
    const std::string stat =
        "4242 (Telvina) (x y) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 130 0 0 20 0 "
        "17 0 123456 987654321 3000 18446744073709551615";
    const std::string status =
        "Name:\tTelvinaServer\nVmPeak:\t  300000 kB\nVmRSS:\t   12345 kB\n"
        "RssAnon:\t    9000 kB\nThreads:\t17\n";
    // The soft limit, 65536, is the one wanted, not the hard limit beside it nor the figures of
    // the line above.
    const std::string limits =
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max processes             63338                63338                processes \n"
        "Max open files            65536                524288               files     \n";
    const std::string unlimited = "Max open files            unlimited            unlimited            files     \n";
    const ProcFieldCase cases[] = {
        {"cpu", os::cpuSecondsOfStat(stat, 100), 3.8},
        {"start", os::startAfterBootOfStat(stat, 100), 1234.56},
        {"no ticks", os::cpuSecondsOfStat(stat, 0), std::nullopt},
        {"cut stat", os::cpuSecondsOfStat("4242 (Telvina) S 1 2", 100), std::nullopt},
        {"resident", os::statusValue(status, "VmRSS"), 12345.0 * 1024},
        {"threads", os::statusValue(status, "Threads"), 17},
        {"a name's prefix", os::statusValue(status, "VmRS"), std::nullopt},
        {"max fds", os::maxOpenFilesOfLimits(limits), 65536},
        {"unlimited", os::maxOpenFilesOfLimits(unlimited), std::nullopt},
    };
    for (const ProcFieldCase& c : cases) {
        // Presence is compared first, since value_or(0) below would let a missing value pass for
        // 0.
        ASSERT_EQ(c.found.has_value(), c.wanted.has_value()) << c.what;
        EXPECT_DOUBLE_EQ(c.found.value_or(0), c.wanted.value_or(0)) << c.what;
    }
}

// The values of this very process.
TEST(ProcessStats, ThisProcessHasThreadsDescriptorsMemoryAndAStartInThePast) {
    // The values are read inside a second thread while the main one waits in join, so at least two
    // threads exist.
    std::thread second([] { EXPECT_GE(os::readProcessStats().threads.value_or(0), 2); });
    second.join();
    const os::st_ProcessStats stats = os::readProcessStats();
    // A value that could not be read falls back to 0 and fails its check; processor time falls
    // back to -1 instead, because 0 is a valid answer there.
    EXPECT_GT(stats.openFds.value_or(0), 2);
    EXPECT_GE(stats.maxFds.value_or(0), stats.openFds.value_or(0));
    EXPECT_GT(stats.residentBytes.value_or(0), 1 << 20);
    EXPECT_GE(stats.cpuSeconds.value_or(-1), 0);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double start = os::processStartTimeSeconds();
    EXPECT_LE(start, now);
    // The one-hour bound catches a start counted from boot instead of from the epoch.
    EXPECT_GT(start, now - 3600);
}

} // namespace

} // namespace telvina
