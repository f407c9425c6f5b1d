// The metric kinds and the page they make, without a server: label values from outside are
// escaped and capped, the minute window forgets, the histogram is cumulative, and promtool
// accepts the page whatever the values held.
#include "BuildInfo.h"
#include "Exposition.h"
#include "MetricTypes.h"
#include "Metrics.h"
#include "Promtool.h"
#include "TcpClient.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace telvina {

using namespace telvina::test;

namespace {

// The lines of page that begin with prefix.
std::vector<std::string> linesStartingWith(const std::string& page, const std::string& prefix) {
    std::vector<std::string> found;
    std::size_t start = 0;
    // Text after the last line feed is left out, and the lines come back without their line feeds.
    // A prefix that holds no line feed cannot match across two lines, so the comparison needs no
    // check against the line's end.
    for (std::size_t end; (end = page.find('\n', start)) != std::string::npos; start = end + 1)
        if (page.compare(start, prefix.size(), prefix) == 0) found.push_back(page.substr(start, end - start));
    return found;
}

// Both strings are what the program holds once C++ has read its own escapes: the row for a quote
// between two letters is three characters in and four out.
struct EscapeCase {
    std::string value;
    std::string escaped;
};

TEST(LabelValue, BackslashQuoteAndLineFeedAreEscapedAndNothingElse) {
    // The row of a backslash followed by a quote is two characters in and four out. Escaping the
    // quotes first and the backslashes in a second pass would give five, because the backslash
    // added before the quote would be doubled too. The last row is one three-byte UTF-8 character,
    // whose bytes must pass unchanged.
    const EscapeCase cases[] = {
        {"onIncomingCall", "onIncomingCall"}, {"a\"b", "a\\\"b"},   {"back\\slash", "back\\\\slash"},
        {"line\nfeed", "line\\nfeed"},        {"\\\"", "\\\\\\\""}, {"braces} and ,commas=", "braces} and ,commas="},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const EscapeCase& c : cases) EXPECT_EQ(cExposition::escapeLabelValue(c.value), c.escaped) << c.value;
}

TEST(CappedLabel, KeepsTheFirstThirtyTwoValuesAndCountsTheRestAsOther) {
    cCappedLabel label;
    // The second round shows that a kept value is found again and takes no further place, and that
    // a value once sent to "other" goes there again.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 40; ++i) label.count("action" + std::to_string(i));
    std::vector<std::pair<std::string, uint64_t>> seen;
    label.forEach([&](std::string_view value, uint64_t count) { seen.emplace_back(value, count); });
    // This has to stop the test on a mismatch, since the loop below indexes seen up to the
    // capacity. The extra entry is "other", which comes after the kept values; those come in the
    // order in which they were first counted.
    ASSERT_EQ(seen.size(), cCappedLabel::capacity + 1);
    for (std::size_t i = 0; i < cCappedLabel::capacity; ++i) {
        EXPECT_EQ(seen[i].first, "action" + std::to_string(i));
        EXPECT_EQ(seen[i].second, 2u);
    }
    EXPECT_EQ(seen.back().first, "other");
    // Of the 40 values 32 are kept, and the remaining 8, counted in two rounds, make 16.
    EXPECT_EQ(seen.back().second, 16u);
}

TEST(CappedLabel, ValuesAnOperatorCouldNotReadGoToOther) {
    // The word "other" is refused as a value of its own so that it adds to the collecting entry
    // instead of making a second series with the same label. The last row gives its length of 5,
    // because a string built from the bare literal would end at the NUL and be the harmless "nul".
    const std::string unkeepable[] = {"",
                                      "other",
                                      std::string(65, 'a'),
                                      "bad\xC3",  // cut UTF-8 sequence
                                      "\xFF\xFE", // no UTF-8 at all
                                      "tab\there",
                                      std::string("nul\0x", 5)};
    for (const std::string& value : unkeepable) EXPECT_FALSE(cCappedLabel::keepable(value)) << value;
    // A length of 64 passes where 65 above fails. The literal with the UTF-8 letters is split
    // because the "e" is a hex digit and would otherwise be read as part of the escape before it.
    // Quotes may be kept, since escaping deals with them when the page is written.
    for (const std::string& value : {std::string("onHangUp"), std::string(64, 'a'),
                                     std::string("Gr\xC3\xBC\xC3\x9F"
                                                 "e"),
                                     std::string("\"quoted\"")})
        EXPECT_TRUE(cCappedLabel::keepable(value)) << value;
}

// Many threads count the same new values at once: each value is kept once and no count is lost.
TEST(CappedLabel, ConcurrentFirstCountsKeepEachValueOnce) {
    cCappedLabel label;
    // Each thread counts 40 different values 50 times, more values than there are places, so the
    // threads also compete for the last free ones.
    constexpr int threads = 8, rounds = 2000;
    std::vector<std::thread> counting;
    for (int t = 0; t < threads; ++t)
        counting.emplace_back([&label] {
            for (int i = 0; i < rounds; ++i) label.count("value" + std::to_string(i % 40));
        });
    // The label is read only after the join, so the totals are final, and no thread can outlive
    // the label it holds by reference.
    for (std::thread& thread : counting) thread.join();
    std::set<std::string> values;
    uint64_t total = 0;
    label.forEach([&](std::string_view value, uint64_t count) {
        EXPECT_TRUE(values.emplace(value).second) << "kept twice: " << value;
        total += count;
    });
    // Which 32 values win a place depends on how the threads run, so only the number of entries is
    // checked, "other" included, and not their names.
    EXPECT_EQ(values.size(), cCappedLabel::capacity + 1);
    EXPECT_EQ(total, uint64_t{threads} * rounds);
}

TEST(MinuteWindow, CountsTheLastSixtySecondsOnly) {
    cMinuteWindow window;
    for (int i = 0; i < 3; ++i) window.addAt(1000);
    window.addAt(1030);
    EXPECT_EQ(window.totalAt(1030), 4u);
    // At 1059 the counts of second 1000 are 59 seconds old and still belong to the window; one
    // second later they do not.
    EXPECT_EQ(window.totalAt(1059), 4u);
    EXPECT_EQ(window.totalAt(1060), 1u); // the second 1000 is a minute old
    window.addAt(1060);                  // the same bucket as 1000, restarted
    // If the bucket were added to without being emptied first, the three old counts would come
    // back and the total would be 5. The right 2 are the count of 1030 and the new one.
    EXPECT_EQ(window.totalAt(1060), 2u);
    // Nothing was added since 1060, so the reading itself has to leave out buckets that are too
    // old; it cannot rely on a later count to clear them.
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
    // The observation of 120 seconds lies above the last bound. It is missing from every bounded
    // bucket and shows only in count() and in the sum.
    EXPECT_EQ(histogram.cumulativeCount(cHistogram::bounds.size() - 1), 3u);
    EXPECT_EQ(histogram.count(), 4u);
    // 0.03 + 0.1 + 0.7 + 120, compared with a small tolerance because such fractions have no exact
    // binary form.
    EXPECT_DOUBLE_EQ(histogram.sumSeconds(), 120.83);
}

// The lines of page that begin with prefix and count something.
std::vector<std::string> nonZeroLinesStartingWith(const std::string& page, const std::string& prefix) {
    std::vector<std::string> found = linesStartingWith(page, prefix);
    // The blank before the zero matters: a line whose value is 10 also ends in "0" but must stay.
    std::erase_if(found, [](const std::string& line) { return line.ends_with(" 0"); });
    return found;
}

TEST(MetricsPage, CallControlIsCountedByRequestAndReplyCode) {
    cMetrics metrics;
    metrics.countCallControl("MakeCall", "error_ind SUCCESS MakeCall\r\n", std::chrono::milliseconds(120));
    metrics.countCallControl("MakeCall", "error_ind SUCCESS MakeCall\r\n", std::chrono::milliseconds(80));
    metrics.countCallControl("HoldCall", "error_ind UNAVAILABLEREQUEST HoldCall\r\n", std::chrono::seconds(5));
    // Neither the request nor the code is a known one, so both labels become "other" and neither
    // word from outside reaches the page.
    metrics.countCallControl("MakeCallX", "error_ind WEIRD MakeCallX\r\n", std::chrono::seconds(0));
    const std::string page = metrics.exposition();
    // Every known request with every known code, and the one "other" that was counted.
    EXPECT_EQ(linesStartingWith(page, "telvina_call_control_requests_total{").size(),
              cMetrics::requests.size() * cMetrics::replyCodes.size() + 1);
    // The comparison is of whole lines in page order, so a change in the order of the known
    // requests can fail it although the counts are right.
    EXPECT_EQ(nonZeroLinesStartingWith(page, "telvina_call_control_requests_total{"),
              (std::vector<std::string>{
                  "telvina_call_control_requests_total{request=\"MakeCall\",result=\"SUCCESS\"} 2",
                  "telvina_call_control_requests_total{request=\"HoldCall\",result=\"UNAVAILABLEREQUEST\"} 1",
                  "telvina_call_control_requests_total{request=\"other\",result=\"other\"} 1"}));
    // Only confirmed requests have a time to their confirmation.
    EXPECT_EQ(linesStartingWith(page, "telvina_call_control_seconds_count"),
              std::vector<std::string>{"telvina_call_control_seconds_count 2"});
    // Of the two confirmed times, 80 ms lies under the bound of 0.1 seconds and 120 ms above it.
    EXPECT_EQ(linesStartingWith(page, "telvina_call_control_seconds_bucket{le=\"0.1\"}"),
              std::vector<std::string>{"telvina_call_control_seconds_bucket{le=\"0.1\"} 1"});
}

// What Prometheus' increase() needs: every label value known in advance is on the first page, at
// 0; the "other" values that the server cannot know in advance appear only once counted.
TEST(MetricsPage, KnownLabelValuesShowFromTheStartAtZero) {
    cMetrics metrics;
    const std::string page = metrics.exposition();
    // Each entry is a full line used as its own prefix. Comparing the result with that same line
    // also rules out a longer value, such as 0.5, and a series that stands on the page twice.
    for (const std::string line :
         {"telvina_call_control_requests_total{request=\"MakeCall\",result=\"NOCONNECTION\"} 0",
          "telvina_call_control_requests_total{request=\"RetrieveCall\",result=\"INVALIDDEVICEFEATURE\"} 0",
          "telvina_connections_refused_total{reason=\"not_allowed\"} 0",
          "telvina_commands_refused_total{reason=\"rights\"} 0", "telvina_config_reloads_total{result=\"applied\"} 0",
          "telvina_config_reloads_total{result=\"refused\"} 0",
          "telvina_notifications_ignored_total{reason=\"bad_value\"} 0",
          "telvina_provider_requests_total{class=\"none\"} 0", "telvina_phones_configured 0", "telvina_phones_failed 0",
          "telvina_config_last_reload_timestamp_seconds 0"})
        EXPECT_EQ(linesStartingWith(page, line), std::vector<std::string>{line}) << page;
    EXPECT_TRUE(linesStartingWith(page, "telvina_call_control_requests_total{request=\"other\"").empty());
    EXPECT_TRUE(nonZeroLinesStartingWith(page, "telvina_call_control_requests_total").empty()) << page;
    EXPECT_EQ(linesStartingWith(page, "telvina_build_info"),
              std::vector<std::string>{"telvina_build_info{version=\"" + std::string(telvinaVersion) + "\"} 1"});
    // The configuration read at the start is in force until a reload is applied.
    EXPECT_EQ(metricValueOn(page, "telvina_config_last_reload_success_timestamp_seconds"),
              metricValueOn(page, "process_start_time_seconds"));
}

TEST(MetricsPage, AReloadMovesItsResultAndTheTimesOfTheLastReloadAndTheLastSuccess) {
    cMetrics metrics;
    const double start = metricValueOn(metrics.exposition(), "process_start_time_seconds");
    metrics.recordReload(eReloadResult::refused);
    std::string page = metrics.exposition();
    EXPECT_EQ(metricValueOn(page, "telvina_config_reloads_total{result=\"refused\"}"), 1);
    EXPECT_EQ(metricValueOn(page, "telvina_config_reloads_total{result=\"applied\"}"), 0);
    const double refusedAt = metricValueOn(page, "telvina_config_last_reload_timestamp_seconds");
    // Start and reload may fall within the same second, so the strict comparison needs times finer
    // than whole seconds.
    EXPECT_GT(refusedAt, start);
    // A refused reload leaves the old configuration in force, so the time of the last success
    // stays at the start.
    EXPECT_EQ(metricValueOn(page, "telvina_config_last_reload_success_timestamp_seconds"), start);

    metrics.recordReload(eReloadResult::applied);
    page = metrics.exposition();
    EXPECT_EQ(metricValueOn(page, "telvina_config_reloads_total{result=\"applied\"}"), 1);
    const double appliedAt = metricValueOn(page, "telvina_config_last_reload_timestamp_seconds");
    // Equality is allowed here because two reloads in quick succession may read the same clock
    // value.
    EXPECT_GE(appliedAt, refusedAt);
    EXPECT_EQ(metricValueOn(page, "telvina_config_last_reload_success_timestamp_seconds"), appliedAt);
}

TEST(MetricsPage, PortsComeFromTheListenerQueryAndFailedPhonesByName) {
    cMetrics metrics;
    EXPECT_TRUE(linesStartingWith(metrics.exposition(), "telvina_listener_up{").empty());
    // Only the second port has an expiry time. It is down, and its certificate's expiry must be on
    // the page all the same.
    metrics.setListenerQuery([] {
        return std::vector<st_ListenerState>{{"26535", "plain", true, "", std::nullopt},
                                             {"26536", "tls", false, "Address already in use", 1800000000.0}};
    });
    // Two bad entries of one extension are one series.
    metrics.setPhoneSetup({4, {"201"}, {"202", "entry \"@10.0.0.9\"", "202"}});
    const std::string page = metrics.exposition();
    EXPECT_EQ(linesStartingWith(page, "telvina_listener_up{"),
              (std::vector<std::string>{"telvina_listener_up{port=\"26535\",kind=\"plain\"} 1",
                                        "telvina_listener_up{port=\"26536\",kind=\"tls\"} 0"}));
    EXPECT_EQ(metricValueOn(page, "telvina_tls_certificate_expiry_timestamp_seconds"), 1800000000.0);
    EXPECT_EQ(metricValueOn(page, "telvina_phones_configured"), 4);
    // The total counts entries and the series count by extension: 202 twice and the odd entry once
    // make 3, in two lines.
    EXPECT_EQ(metricValueOn(page, "telvina_phones_failed"), 3);
    EXPECT_EQ(linesStartingWith(page, "telvina_phone_setup_failed{"),
              (std::vector<std::string>{"telvina_phone_setup_failed{extension=\"202\"} 2",
                                        "telvina_phone_setup_failed{extension=\"entry \\\"@10.0.0.9\\\"\"} 1"}));

    // The skip comes last so that the checks above run on machines without promtool too.
    if (!havePromtool()) GTEST_SKIP() << promtoolMissing;
    const PromtoolVerdict verdict = promtoolCheckMetrics(page);
    EXPECT_EQ(verdict.status, 0) << verdict.output << "\n" << page;
}

// Every family with values of every kind, hostile action words among them: promtool finds
// nothing to complain about.
TEST(MetricsPage, PromtoolAcceptsAPageWithHostileActionWords) {
    if (!havePromtool()) GTEST_SKIP() << promtoolMissing;
    cMetrics metrics;
    // Several of these words try to close the label's quotes or to start a line of their own,
    // which would put a fake_metric series on the page.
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
    metrics.setPhoneSetup({3, {"201", "202"}, {"203"}});
    metrics.countCallControl("MakeCall", "error_ind SUCCESS MakeCall\r\n", std::chrono::milliseconds(250));
    metrics.countProviderRequest(2);
    metrics.countProviderRequest(0);
    metrics.countProviderRequest(7);
    metrics.recordReload(eReloadResult::applied);
    metrics.recordReload(eReloadResult::refused);
    metrics.countLogWriteFailure();
    const std::string page = metrics.exposition();
    const PromtoolVerdict verdict = promtoolCheckMetrics(page);
    EXPECT_EQ(verdict.status, 0) << verdict.output << "\n" << page;
    EXPECT_TRUE(linesStartingWith(page, "fake_metric").empty()) << page;
    // The three are the bytes that are not UTF-8, the word "other" itself and the word with the
    // line feed, a control character like the tab refused above.
    EXPECT_EQ(linesStartingWith(page, "telvina_notifications_total{action=\"other\"}"),
              std::vector<std::string>{"telvina_notifications_total{action=\"other\"} 3"});
    // This word has quotes but no control character, so it is kept; its quote is escaped and the
    // text behind it stays inside the label.
    EXPECT_EQ(linesStartingWith(page, "telvina_notifications_total{action=\"x"),
              std::vector<std::string>{"telvina_notifications_total{action=\"x\\\"} 1 # fake_metric 9\"} 1"});
}

} // namespace

} // namespace telvina
