// Replays every seed and every kept crash input of the fuzz corpora through its fuzz target, so
// that a sanitizer build of the tests finds again what fuzzing once found.
#include "FuzzSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace telvina {

namespace {

namespace fs = std::filesystem;

const fs::path corpusRoot = fs::path(TELVINA_SOURCE_DIR) / "fuzz" / "corpus";

// Only files directly in the target's folder count. A missing folder makes the iterator throw,
// which fails the test.
std::vector<fs::path> corpusFiles(const std::string& target) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(corpusRoot / target))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory iteration has no fixed order; sorting replays the inputs in the same order each
    // time.
    std::sort(files.begin(), files.end());
    return files;
}

std::string fileBytes(const fs::path& path) {
    // Binary mode keeps the bytes as they are, without any conversion of line ends.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class CorpusReplay : public ::testing::TestWithParam<std::string> {};

// The result of a run is not compared with anything: an input fails by crashing, by an escaping
// exception or by a sanitizer's report.
TEST_P(CorpusReplay, EveryInputRunsClean) {
    const telvina::fuzz::st_FuzzTarget* target = telvina::fuzz::findFuzzTarget(GetParam());
    ASSERT_NE(target, nullptr) << "no fuzz target " << GetParam();
    const std::vector<fs::path> files = corpusFiles(GetParam());
    // Without this check a corpus with no files would pass without having run anything.
    ASSERT_FALSE(files.empty()) << "empty corpus " << (corpusRoot / GetParam());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const std::string bytes = fileBytes(file);
        target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
}

// Every corpus folder has its target and every target its corpus folder.
TEST(CorpusReplayTargets, EachTargetHasACorpus) {
    std::vector<std::string> folders, targets;
    for (const fs::directory_entry& entry : fs::directory_iterator(corpusRoot))
        if (entry.is_directory()) folders.push_back(entry.path().filename().string());
    for (const telvina::fuzz::st_FuzzTarget& target : telvina::fuzz::fuzzTargets()) targets.push_back(target.name);
    // Both lists are sorted because vectors compare element by element; a name missing or doubled
    // on either side makes them differ.
    std::sort(folders.begin(), folders.end());
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(folders, targets);
}

// A new target needs its name here as well, as the comparison above does not look at this list.
// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplay,
                         ::testing::Values("config", "session", "notification", "phone_definition",
                                           "phone_notification", "post_body", "stli_dispatch", "line_breaks",
                                           "allow_list", "hello", "plugin_tls", "rights_file"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace

} // namespace telvina
