// Daily log file names, the two line layouts, whole-line appends, the levels of lines, and the log
// writer under a burst: lines that gather in batches reach their files whole, each writer's in its
// order, by themselves, at a new day and at a flush.
#include "Exposition.h"
#include "Log.h"
#include "LogFile.h"
#include "LogWriter.h"
#include "Metrics.h"
#include "Waiting.h"
#include "cLogBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace telvina {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using telvina::test::eventually;

namespace {

// A local time; the zone is the test process's own, as it is the server's.
system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second, int millis = 0) {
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

std::string pid() { return std::to_string(::getpid()); }

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The message after a well-formed "[date time,ms][ProcessID: pid][Address: address]" prefix,
// or nothing when the prefix is malformed.
std::optional<std::string> messageAfterPrefix(const std::string& line, const std::string& address) {
    const std::string shape = "[dddd-dd-dd dd:dd:dd,";
    if (line.size() < shape.size()) return std::nullopt;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return std::nullopt;
    size_t msEnd = line.find(']', shape.size());
    std::string ms = line.substr(shape.size(), msEnd - shape.size());
    bool msValid = ms.size() == 3 && std::all_of(ms.begin(), ms.end(),
                                                 [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    std::string rest = "][ProcessID: " + pid() + "][Address: " + address + "]";
    if (!msValid || line.compare(msEnd, rest.size(), rest) != 0) return std::nullopt;
    return line.substr(msEnd + rest.size());
}

class LogFolder : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "telvina-log-XXXXXX").string();
        dir = std::string(mkdtemp(pattern.data())) + "/";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string todaysFile(const std::string& name) const { return logFileNameFor(dir + name, system_clock::now()); }
    // The messages of the lines with address "a" in path, the other lines as they are.
    std::vector<std::string> messagesIn(const std::string& path) const {
        std::vector<std::string> messages;
        for (const std::string& line : linesOf(path)) messages.push_back(messageAfterPrefix(line, "a").value_or(line));
        return messages;
    }
    std::string dir;
};

} // namespace

TEST(LogFileName, PutsTheDateBeforeTheFileNamePart) {
    auto may1 = localTime(2021, 5, 1, 14, 3, 7);
    const std::pair<std::string, std::string> cases[] = {
        {"/var/log/srv.log", "/var/log/2021-05-01_srv.log"},
        {"srv.log", "2021-05-01_srv.log"},
        {"logs/a.b/srv", "logs/a.b/2021-05-01_srv"},
        {"/srv/", "/srv/2021-05-01_"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(logFileNameFor(path, may1), expected);
}

TEST(LogFileName, ChangesAtLocalMidnight) {
    EXPECT_EQ(logFileNameFor("/l/s.log", localTime(2021, 4, 30, 23, 59, 59, 999)), "/l/2021-04-30_s.log");
    EXPECT_EQ(logFileNameFor("/l/s.log", localTime(2021, 5, 1, 0, 0, 1)), "/l/2021-05-01_s.log");
}

TEST(LogLine, HasTheFixedLayoutWithThreeDigitMilliseconds) {
    const std::pair<int, std::string> cases[] = {{42, "042"}, {7, "007"}, {0, "000"}, {999, "999"}, {100, "100"}};
    for (const auto& [millis, text] : cases) {
        EXPECT_EQ(formatLogLine("[INFO] New thread created.", "10.0.0.5", localTime(2021, 5, 1, 14, 3, 7, millis)),
                  "[2021-05-01 14:03:07," + text + "][ProcessID: " + pid() +
                      "][Address: 10.0.0.5][INFO] New thread created.");
    }
}

TEST(ConnectionLogEntry, HasTheShortLayoutWithoutLineFeed) {
    EXPECT_EQ(formatConnectionLogEntry("[ERROR] Connect failed\n", localTime(2021, 12, 31, 9, 5, 0, 7)),
              "[2021-12-31 09:05:00,007][" + pid() + "][ERROR] Connect failed\n");
}

TEST_F(LogFolder, AppendsLinesToTodaysFileAndContinuesMultiLineMessagesBare) {
    cLogFile log;
    log.append(dir + "srv.log", "[INFO] first", "0.0.0.0");
    log.append(dir + "srv.log", "[ERROR] two\nlines", "-1");
    std::vector<std::string> lines = linesOf(todaysFile("srv.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(messageAfterPrefix(lines[0], "0.0.0.0"), "[INFO] first") << lines[0];
    EXPECT_EQ(messageAfterPrefix(lines[1], "-1"), "[ERROR] two") << lines[1];
    EXPECT_EQ(lines[2], "lines");
    EXPECT_FALSE(fs::exists(dir + "srv.log"));
}

TEST_F(LogFolder, LosesTheLineSilentlyWhenTheFolderIsMissingAndCountsTheFailure) {
    const auto failures = [] { return sumMetrics(metrics().exposition())["telvina_log_write_failures_total"]; };
    const double before = failures();
    cLogFile log;
    log.append(dir + "missing/srv.log", "[INFO] lost", "0.0.0.0");
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(failures(), before + 1);
    log.append(dir + "srv.log", "[INFO] kept", "0.0.0.0");
    EXPECT_EQ(failures(), before + 1);
}

// Two writers on one file, each with a log of its own as after a reload replaced the provider,
// and many threads on one log: lines stay whole.
TEST_F(LogFolder, LinesOfUnsynchronisedWritersStayWhole) {
    const std::string body(8000, 'x');
    cLogFile firstLog, secondLog;
    auto writer = [&](cLogFile* log, const std::string& address) {
        for (int i = 0; i < 150; ++i) log->append(dir + "srv.log", "[INFO] " + body, address);
    };
    std::thread first(writer, &firstLog, "first"), second(writer, &secondLog, "second"),
        third(writer, &firstLog, "first"), fourth(writer, &secondLog, "second");
    third.join();
    fourth.join();
    first.join();
    second.join();
    std::vector<std::string> lines = linesOf(todaysFile("srv.log"));
    ASSERT_EQ(lines.size(), 600u);
    for (const std::string& line : lines) {
        auto message = line.find("Address: first") != std::string::npos ? messageAfterPrefix(line, "first")
                                                                        : messageAfterPrefix(line, "second");
        ASSERT_EQ(message, "[INFO] " + body) << line.substr(0, 80);
    }
}

namespace {

// A log whose clock the test sets.
class KeptOpenLog : public LogFolder {
protected:
    system_clock::time_point now = localTime(2021, 4, 30, 12, 0, 0);
    cLogFile log{[this] { return now; }};
};

} // namespace

TEST_F(KeptOpenLog, ALineAfterLocalMidnightGoesToTheNewDaysFile) {
    now = localTime(2021, 4, 30, 23, 59, 59, 900);
    log.append(dir + "srv.log", "before", "a");
    now = localTime(2021, 5, 1, 0, 0, 0, 1); // within the second after the file was opened
    log.append(dir + "srv.log", "after", "a");
    EXPECT_EQ(messagesIn(dir + "2021-04-30_srv.log"), std::vector<std::string>{"before"});
    EXPECT_EQ(messagesIn(dir + "2021-05-01_srv.log"), std::vector<std::string>{"after"});
}

// A removed or renamed file is noticed within a second; until then the lines still reach the
// file that was open.
TEST_F(KeptOpenLog, ARemovedOrRenamedFileIsMadeAgain) {
    const std::string path = dir + "2021-04-30_srv.log";
    for (const bool rename : {false, true}) {
        log.append(dir + "srv.log", "first", "a");
        if (rename)
            fs::rename(path, dir + "old.log");
        else
            fs::remove(path);
        now += std::chrono::milliseconds(1001);
        log.append(dir + "srv.log", "second", "a");
        EXPECT_EQ(messagesIn(path), std::vector<std::string>{"second"}) << "renamed: " << rename;
        fs::remove(path);
        now += std::chrono::milliseconds(1001);
    }
    EXPECT_EQ(messagesIn(dir + "old.log"), std::vector<std::string>{"first"});
}

TEST_F(KeptOpenLog, ANewPathIsUsedFromTheNextLine) {
    fs::create_directory(dir + "elsewhere");
    log.append(dir + "srv.log", "old", "a");
    log.append(dir + "elsewhere/other.log", "new", "a");
    log.append(dir + "srv.log", "back", "a");
    EXPECT_EQ(messagesIn(dir + "2021-04-30_srv.log"), (std::vector<std::string>{"old", "back"}));
    EXPECT_EQ(messagesIn(dir + "elsewhere/2021-04-30_other.log"), std::vector<std::string>{"new"});
}

// A folder made after a line was lost takes the next line.
TEST_F(KeptOpenLog, AFolderThatAppearsLaterTakesTheNextLine) {
    log.append(dir + "later/srv.log", "lost", "a");
    fs::create_directory(dir + "later");
    log.append(dir + "later/srv.log", "kept", "a");
    EXPECT_EQ(messagesIn(dir + "later/2021-04-30_srv.log"), std::vector<std::string>{"kept"});
}

TEST(LogLevelOfTag, TheTagAtTheStartDecidesAndAnUntaggedMessageTakesTheGivenLevel) {
    struct st_Case {
        const char* message;
        eLogLevel level;
    };
    const st_Case cases[] = {
        {"[DEBUG] New thread created.", eLogLevel::debug},
        {"[INFO] Server stopping.", eLogLevel::info},
        {"[WARNING] Phone list is empty.", eLogLevel::warning},
        {"[ERROR] Handshake failed.", eLogLevel::error},
        {"[INCOMING][INFO] Hello", eLogLevel::info},
        {"[INCOMING][WARNING] GET request no message.", eLogLevel::warning},
        {"Setting phone: 201 ", eLogLevel::warning}, // untagged
        {"[INCOMING] no level", eLogLevel::warning},
        {"[ERROR]without its blank", eLogLevel::warning},
        {"Ping provider [ERROR] later", eLogLevel::warning},
        {"[error] in lower case", eLogLevel::warning},
    };
    for (const st_Case& c : cases) EXPECT_EQ(levelOfTag(c.message, eLogLevel::warning), c.level) << c.message;
    EXPECT_EQ(levelOfTag("untagged"), eLogLevel::info);
}

TEST(LogLevelNamed, TakesTheFourWordsInAnyCaseAndNothingElse) {
    for (const eLogLevel level : {eLogLevel::debug, eLogLevel::info, eLogLevel::warning, eLogLevel::error})
        EXPECT_EQ(logLevelNamed(logLevelName(level)), level) << logLevelName(level);
    EXPECT_EQ(logLevelNamed("Warning"), eLogLevel::warning);
    EXPECT_EQ(logLevelNamed("ERROR"), eLogLevel::error);
    for (const char* word : {"", "warn", "errors", "verbose", " info", "info\r"})
        EXPECT_EQ(logLevelNamed(word), std::nullopt) << word;
}

// One set of lines through a writer at each level: a line goes out at its own level and above.
TEST_F(LogFolder, AWriterWritesTheLinesOfItsLevelAndOfTheHeavierOnes) {
    struct st_Line {
        std::optional<eLogLevel> given; // nothing: the message's tag decides
        const char* message;
    };
    const st_Line lines[] = {
        {std::nullopt, "[DEBUG] d"},     {std::nullopt, "untagged i"},  {std::nullopt, "[INCOMING][INFO] i"},
        {eLogLevel::debug, "given d"},   {std::nullopt, "[INFO] i"},    {std::nullopt, "[INCOMING][WARNING] w"},
        {eLogLevel::warning, "given w"}, {std::nullopt, "[WARNING] w"}, {eLogLevel::error, "given e"},
        {std::nullopt, "[ERROR] e"},
    };
    const std::pair<eLogLevel, std::vector<std::string>> expected[] = {
        {eLogLevel::debug,
         {"[DEBUG] d", "untagged i", "[INCOMING][INFO] i", "given d", "[INFO] i", "[INCOMING][WARNING] w", "given w",
          "[WARNING] w", "given e", "[ERROR] e"}},
        {eLogLevel::info,
         {"untagged i", "[INCOMING][INFO] i", "[INFO] i", "[INCOMING][WARNING] w", "given w", "[WARNING] w", "given e",
          "[ERROR] e"}},
        {eLogLevel::warning, {"[INCOMING][WARNING] w", "given w", "[WARNING] w", "given e", "[ERROR] e"}},
        {eLogLevel::error, {"given e", "[ERROR] e"}},
    };
    LogWriter log(dir + "srv.log", eLogLevel::error);
    for (const auto& [level, messages] : expected) {
        SCOPED_TRACE(logLevelName(level));
        const std::string file = std::string(logLevelName(level)) + ".log";
        log.setPath(dir + file);
        log.setLevel(level);
        for (const st_Line& line : lines) {
            if (line.given)
                log.write(*line.given, line.message, "a");
            else
                log.write(line.message, "a");
        }
        std::vector<std::string> written;
        for (const std::string& text : linesOf(todaysFile(file)))
            written.push_back(messageAfterPrefix(text, "a").value_or(text));
        EXPECT_EQ(written, messages);
    }
}

// Lines that the writer's level leaves out must not use up the allowance of the lines it writes.
TEST_F(LogFolder, LinesOfALevelNotWrittenTakeNoShareOfTheSharedBudget) {
    LogWriter log(dir + "srv.log", eLogLevel::info);
    for (std::size_t i = 0; i <= sharedLinesPerMinute; ++i)
        ASSERT_FALSE(takeSharedLogBudget(log, eLogLevel::debug, "a")) << i;
    EXPECT_TRUE(takeSharedLogBudget(log, eLogLevel::warning, "a"));
    EXPECT_TRUE(takeSharedLogBudget(log, eLogLevel::info, "a"));
    EXPECT_FALSE(fs::exists(todaysFile("srv.log"))) << "no lines counted as left out";
}

namespace {

std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(prefix + std::to_string(i));
    return lines;
}

// A writer whose clock stands still unless the test moves it: every line after the first
// busyLines of a window gathers in a batch.
class BurstLog : public LogFolder {
protected:
    std::string fileOf(system_clock::time_point day) const { return logFileNameFor(dir + "srv.log", day); }
    void writeAll(LogWriter& log, const std::vector<std::string>& messages) {
        for (const std::string& message : messages) log.write(message, "a");
    }

    std::atomic<system_clock::time_point> now{localTime(2021, 4, 30, 12, 0, 0, 0)};
    cLogFile::ClockFunction clock = [this] { return now.load(); };
};

} // namespace

// Four threads write at once, more than a window's share each; the flusher writes what gathered
// without being asked, and every thread's lines stand in its order.
TEST_F(BurstLog, LinesOfWritersAtOnceComeWholeAndInEachWritersOrder) {
    LogWriter log(dir + "srv.log", eLogLevel::info, clock);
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
    LogWriter log(dir + "srv.log", eLogLevel::info, clock);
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
        LogWriter log(dir + "srv.log", eLogLevel::info, clock);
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
    LogWriter log(dir + "srv.log", eLogLevel::info, clock);
    std::vector<std::string> written;
    for (int i = 0; i < 5; ++i) {
        now = now.load() + LogWriter::busyWindow; // one line per window
        written.push_back("[INFO] line " + std::to_string(i));
        log.write(written.back(), "a");
        EXPECT_EQ(messagesIn(fileOf(now.load())), written);
    }
}

} // namespace telvina
