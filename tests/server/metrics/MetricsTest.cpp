// The metric kinds and the page they make, without a server: label values from outside are
// escaped and capped, the minute window forgets, the histogram is cumulative, and promtool
// accepts the page whatever the values held.
#include "Exposition.h"
#include "MetricTypes.h"
#include "Metrics.h"
#include "Promtool.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace telvina::test;

namespace {

// The lines of page that begin with prefix.
std::vector<std::string> linesStartingWith(const std::string& page, const std::string& prefix) {
    std::vector<std::string> found;
    std::size_t start = 0;
    for (std::size_t end; (end = page.find('\n', start)) != std::string::npos; start = end + 1)
        if (page.compare(start, prefix.size(), prefix) == 0) found.push_back(page.substr(start, end - start));
    return found;
}

struct EscapeCase {
    std::string value;
    std::string escaped;
};

TEST(LabelValue, BackslashQuoteAndLineFeedAreEscapedAndNothingElse) {
    const EscapeCase cases[] = {
        {"onIncomingCall", "onIncomingCall"}, {"a\"b", "a\\\"b"},   {"back\\slash", "back\\\\slash"},
        {"line\nfeed", "line\\nfeed"},        {"\\\"", "\\\\\\\""}, {"braces} and ,commas=", "braces} and ,commas="},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const EscapeCase& c : cases) EXPECT_EQ(cExposition::escapeLabelValue(c.value), c.escaped) << c.value;
}

TEST(CappedLabel, KeepsTheFirstThirtyTwoValuesAndCountsTheRestAsOther) {
    cCappedLabel label;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 40; ++i) label.count("action" + std::to_string(i));
    std::vector<std::pair<std::string, uint64_t>> seen;
    label.forEach([&](std::string_view value, uint64_t count) { seen.emplace_back(value, count); });
    ASSERT_EQ(seen.size(), cCappedLabel::capacity + 1);
    for (std::size_t i = 0; i < cCappedLabel::capacity; ++i) {
        EXPECT_EQ(seen[i].first, "action" + std::to_string(i));
        EXPECT_EQ(seen[i].second, 2u);
    }
    EXPECT_EQ(seen.back().first, "other");
    EXPECT_EQ(seen.back().second, 16u);
}

TEST(CappedLabel, ValuesAnOperatorCouldNotReadGoToOther) {
    const std::string unkeepable[] = {"",
                                      "other",
                                      std::string(65, 'a'),
                                      "bad\xC3",  // cut UTF-8 sequence
                                      "\xFF\xFE", // no UTF-8 at all
                                      "tab\there",
                                      std::string("nul\0x", 5)};
    for (const std::string& value : unkeepable) EXPECT_FALSE(cCappedLabel::keepable(value)) << value;
    for (const std::string& value : {std::string("onHangUp"), std::string(64, 'a'),
                                     std::string("Gr\xC3\xBC\xC3\x9F"
                                                 "e"),
                                     std::string("\"quoted\"")})
        EXPECT_TRUE(cCappedLabel::keepable(value)) << value;
}

// Many threads count the same new values at once: each value is kept once and no count is lost.
TEST(CappedLabel, ConcurrentFirstCountsKeepEachValueOnce) {
    cCappedLabel label;
    constexpr int threads = 8, rounds = 2000;
    std::vector<std::thread> counting;
    for (int t = 0; t < threads; ++t)
        counting.emplace_back([&label] {
            for (int i = 0; i < rounds; ++i) label.count("value" + std::to_string(i % 40));
        });
    for (std::thread& thread : counting) thread.join();
    std::set<std::string> values;
    uint64_t total = 0;
    label.forEach([&](std::string_view value, uint64_t count) {
        EXPECT_TRUE(values.emplace(value).second) << "kept twice: " << value;
        total += count;
    });
    EXPECT_EQ(values.size(), cCappedLabel::capacity + 1);
    EXPECT_EQ(total, uint64_t{threads} * rounds);
}

TEST(MinuteWindow, CountsTheLastSixtySecondsOnly) {
    cMinuteWindow window;
    for (int i = 0; i < 3; ++i) window.addAt(1000);
    window.addAt(1030);
    EXPECT_EQ(window.totalAt(1030), 4u);
    EXPECT_EQ(window.totalAt(1059), 4u);
    EXPECT_EQ(window.totalAt(1060), 1u); // the second 1000 is a minute old
    window.addAt(1060);                  // the same bucket as 1000, restarted
    EXPECT_EQ(window.totalAt(1060), 2u);
    EXPECT_EQ(window.totalAt(1200), 0u);
}

TEST(Histogram, BucketsAreCumulativeAndTheSumIsInSeconds) {
    cHistogram histogram;
    histogram.observe(std::chrono::milliseconds(30));
    histogram.observe(std::chrono::milliseconds(100));
    histogram.observe(std::chrono::milliseconds(700));
    histogram.observe(std::chrono::seconds(120));
    EXPECT_EQ(histogram.cumulativeCount(0), 1u); // 0.05
    EXPECT_EQ(histogram.cumulativeCount(1), 2u); // 0.1 includes its bound
    EXPECT_EQ(histogram.cumulativeCount(4), 3u); // 1
    EXPECT_EQ(histogram.cumulativeCount(cHistogram::bounds.size() - 1), 3u);
    EXPECT_EQ(histogram.count(), 4u);
    EXPECT_DOUBLE_EQ(histogram.sumSeconds(), 120.83);
}

TEST(MetricsPage, CallControlIsCountedByRequestAndReplyCode) {
    cMetrics metrics;
    metrics.countCallControl("MakeCall", "error_ind SUCCESS MakeCall\r\n", std::chrono::milliseconds(120));
    metrics.countCallControl("MakeCall", "error_ind SUCCESS MakeCall\r\n", std::chrono::milliseconds(80));
    metrics.countCallControl("HoldCall", "error_ind UNAVAILABLEREQUEST HoldCall\r\n", std::chrono::seconds(5));
    metrics.countCallControl("MakeCallX", "error_ind WEIRD MakeCallX\r\n", std::chrono::seconds(0));
    const std::string page = metrics.exposition();
    EXPECT_EQ(linesStartingWith(page, "telvina_call_control_requests_total{"),
              (std::vector<std::string>{
                  "telvina_call_control_requests_total{request=\"MakeCall\",result=\"SUCCESS\"} 2",
                  "telvina_call_control_requests_total{request=\"HoldCall\",result=\"UNAVAILABLEREQUEST\"} 1",
                  "telvina_call_control_requests_total{request=\"other\",result=\"other\"} 1"}));
    // Only confirmed requests have a time to their confirmation.
    EXPECT_EQ(linesStartingWith(page, "telvina_call_control_seconds_count"),
              std::vector<std::string>{"telvina_call_control_seconds_count 2"});
    EXPECT_EQ(linesStartingWith(page, "telvina_call_control_seconds_bucket{le=\"0.1\"}"),
              std::vector<std::string>{"telvina_call_control_seconds_bucket{le=\"0.1\"} 1"});
}

// Every family with values of every kind, hostile action words among them: promtool finds
// nothing to complain about.
TEST(MetricsPage, PromtoolAcceptsAPageWithHostileActionWords) {
    if (!havePromtool()) GTEST_SKIP() << promtoolMissing;
    cMetrics metrics;
    for (const std::string action :
         {"onIncomingCall", "x\"} 1 # fake_metric 9", "y\nfake_metric 9", "back\\slash\\", "{}=,\"",
          "Gr\xC3\xBC\xC3\x9F"
          "e",
          "\xFF\xFE", "other"})
        metrics.countNotification(action);
    metrics.countIgnored(eIgnoredReason::wrongSender);
    metrics.countDelivery(true);
    metrics.countDelivery(false);
    metrics.clientConnected();
    metrics.countRefused(eRefusedReason::lineTooLong);
    metrics.setPhonesConfigured(3);
    metrics.countCallControl("MakeCall", "error_ind SUCCESS MakeCall\r\n", std::chrono::milliseconds(250));
    metrics.countProviderRequest(2);
    metrics.countProviderRequest(0);
    metrics.countProviderRequest(7);
    metrics.countReload();
    metrics.countLogWriteFailure();
    const std::string page = metrics.exposition();
    const PromtoolVerdict verdict = promtoolCheckMetrics(page);
    EXPECT_EQ(verdict.status, 0) << verdict.output << "\n" << page;
    EXPECT_TRUE(linesStartingWith(page, "fake_metric").empty()) << page;
    EXPECT_EQ(linesStartingWith(page, "telvina_notifications_total{action=\"other\"}"),
              std::vector<std::string>{"telvina_notifications_total{action=\"other\"} 3"});
    EXPECT_EQ(linesStartingWith(page, "telvina_notifications_total{action=\"x"),
              std::vector<std::string>{"telvina_notifications_total{action=\"x\\\"} 1 # fake_metric 9\"} 1"});
}

} // namespace
