#include "Promtool.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace telvina::test {

bool havePromtool() { return std::system("promtool --version >/dev/null 2>&1") == 0; }

PromtoolVerdict promtoolCheckMetrics(const std::string& page) {
    std::string pattern = (std::filesystem::temp_directory_path() / "telvina-metrics-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path folder = name.data();
    std::ofstream(folder / "page.txt", std::ios::binary) << page;
    const std::string command = "promtool check metrics <\"" + (folder / "page.txt").string() + "\" >\"" +
                                (folder / "verdict.txt").string() + "\" 2>&1";
    const int status = std::system(command.c_str());
    PromtoolVerdict verdict;
    verdict.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(folder / "verdict.txt");
    std::ostringstream text;
    text << in.rdbuf();
    verdict.output = text.str();
    std::filesystem::remove_all(folder);
    return verdict;
}

} // namespace telvina::test
