// The log writer under a burst: lines that gather in batches reach their files whole, each writer's
// in its order, by themselves, at a new day and at a flush.
#include "Log.h"
#include "LogWriter.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using std::chrono::system_clock;
using telvina::test::eventually;

namespace {

system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second, int millis) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&fields)) + std::chrono::milliseconds(millis);
}

// The messages of a log file, without their prefixes.
std::vector<std::string> messagesIn(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> messages;
    for (std::string line; std::getline(in, line);) {
        const std::size_t end = line.find("][Address: ");
        const std::size_t close = end == std::string::npos ? end : line.find(']', end + 1);
        messages.push_back(close == std::string::npos ? "(no prefix) " + line : line.substr(close + 1));
    }
    return messages;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(prefix + std::to_string(i));
    return lines;
}

// A writer whose clock stands still unless the test moves it: every line after the first
// busyLines of a window gathers in a batch.
class BurstLog : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "telvina-logwriter-XXXXXX").string();
        dir = std::string(mkdtemp(pattern.data())) + "/";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string fileOf(system_clock::time_point day) const { return logFileNameFor(dir + "srv.log", day); }
    void writeAll(LogWriter& log, const std::vector<std::string>& messages) {
        for (const std::string& message : messages) log.write(message, "a");
    }

    std::string dir;
    std::atomic<system_clock::time_point> now{localTime(2021, 4, 30, 12, 0, 0, 0)};
    cLogFile::ClockFunction clock = [this] { return now.load(); };
};

} // namespace

// Four threads write at once, more than a window's share each; the flusher writes what gathered
// without being asked, and every thread's lines stand in its order.
TEST_F(BurstLog, LinesOfWritersAtOnceComeWholeAndInEachWritersOrder) {
    LogWriter log(dir + "srv.log", clock);
    constexpr int perThread = 3 * static_cast<int>(LogWriter::busyLines);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back(
            [&, t] { writeAll(log, numbered("[INFO] writer " + std::to_string(t) + " line ", perThread)); });
    for (std::thread& writer : writers) writer.join();

    const std::string path = fileOf(now.load());
    ASSERT_TRUE(eventually([&] { return messagesIn(path).size() >= 4 * perThread; }))
        << messagesIn(path).size() << " lines";
    std::vector<std::vector<std::string>> byWriter(4);
    for (const std::string& message : messagesIn(path)) {
        const std::size_t at = std::string("[INFO] writer ").size();
        ASSERT_LT(at, message.size()) << message;
        byWriter.at(static_cast<std::size_t>(message[at] - '0')).push_back(message);
    }
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(byWriter[t], numbered("[INFO] writer " + std::to_string(t) + " line ", perThread)) << t;
}

// A burst just before midnight gathers; the first line of the new day makes the old day's file
// complete at once, and the new day's file takes the lines after it.
TEST_F(BurstLog, TheNewDaysFirstLineCompletesTheDayBefore) {
    LogWriter log(dir + "srv.log", clock);
    const system_clock::time_point before = localTime(2021, 4, 30, 23, 59, 59, 996);
    const system_clock::time_point after = localTime(2021, 5, 1, 0, 0, 0, 1);
    now = before;
    const std::vector<std::string> evening = numbered("[INFO] evening ", 2 * static_cast<int>(LogWriter::busyLines));
    writeAll(log, evening);
    now = after;
    const std::vector<std::string> morning = numbered("[INFO] morning ", 3);
    writeAll(log, morning);

    EXPECT_TRUE(eventually([&] { return messagesIn(fileOf(before)) == evening; })) << messagesIn(fileOf(before)).size();
    EXPECT_TRUE(eventually([&] { return messagesIn(fileOf(after)) == morning; })) << messagesIn(fileOf(after)).size();
}

// What gathered is in the file when flush returns, and when the writer is destroyed.
TEST_F(BurstLog, FlushAndTheEndOfTheWriterLeaveNothingWaiting) {
    const std::vector<std::string> first = numbered("[INFO] first ", 3 * static_cast<int>(LogWriter::busyLines));
    const std::vector<std::string> second = numbered("[INFO] second ", 3 * static_cast<int>(LogWriter::busyLines));
    {
        LogWriter log(dir + "srv.log", clock);
        writeAll(log, first);
        log.flush();
        EXPECT_EQ(messagesIn(fileOf(now.load())), first);
        writeAll(log, second);
    }
    std::vector<std::string> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(messagesIn(fileOf(now.load())), both);
}

// While lines are few each is in the file when its write returns, as before batching.
TEST_F(BurstLog, FewLinesAreWrittenAtOnce) {
    LogWriter log(dir + "srv.log", clock);
    std::vector<std::string> written;
    for (int i = 0; i < 5; ++i) {
        now = now.load() + LogWriter::busyWindow; // one line per window
        written.push_back("[INFO] line " + std::to_string(i));
        log.write(written.back(), "a");
        EXPECT_EQ(messagesIn(fileOf(now.load())), written);
    }
}
