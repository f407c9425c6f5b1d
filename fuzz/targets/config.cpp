// The configuration file: reading its lines, the options and the fields of the phone entries.
#include "FuzzSupport.h"

#include "Config.h"

using namespace telvina;

namespace {

// The log-path check creates the folders and probes the file that serverLogFilePath names; a
// fuzzed absolute path would do so anywhere on this machine, so the option is renamed away.
void keepLogPathOffTheDisk(std::vector<std::string>& lines) {
    static const std::string key = "serverLogFilePath";
    for (std::string& line : lines)
        for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) line[at] = 'X';
}

} // namespace

TELVINA_FUZZ_TARGET(config) {
    using namespace telvina::fuzz;
    cMemoryFile file(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<std::string> lines;
    fuzzCheck(readConfigLines(file.path(), lines), "an in-memory configuration file is not read");
    keepLogPathOffTheDisk(lines);
    // Below /dev/null no folder can be made, so a relative path creates nothing either.
    std::vector<st_ConfigProblem> problems;
    Config config = readConfig("/dev/null/", lines, problems);
    // Both files lie somewhere: a name without a folder is put into the server folder.
    fuzzCheck(config.serverLogFilePath.find('/') != std::string::npos, "the log file path holds no folder");
    fuzzCheck(config.providerTls.verificationFile.find('/') != std::string::npos,
              "the certificate file path holds no folder");
    for (const st_ConfigProblem& problem : problems)
        fuzzCheck(problem.line <= lines.size(), "a problem on a line beyond the file");
    for (const std::string& line : lines) {
        fuzzCheck(line.find('\n') == std::string::npos, "a configuration line holds a line feed");
        if (isPhoneEntry(line)) fuzzCheck(!phoneEntryFields(line).empty(), "a phone entry without fields");
    }
}
