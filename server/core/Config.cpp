#include "Config.h"

#include "ConfigOptions.h"
#include "LogText.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace telvina {

namespace {

const char* const configFileName = "TelvinaServer.txt";

// A line that an administrator meant as a phone entry but that is none, such as "Phone 201@..."
// or "phonebook=1".
bool looksLikePhoneEntry(const std::string& line) {
    static const char word[] = "phone";
    if (line.size() < sizeof word - 1 || isPhoneEntry(line)) return false;
    for (size_t at = 0; at < sizeof word - 1; ++at)
        if ((line[at] | 0x20) != word[at]) return false;
    return true;
}

// Why no file can be opened for writing at path, or nothing when one can. Nothing is created or
// changed: an existing file is only opened, a new one is made exclusively (so it is surely ours)
// and removed again.
std::optional<std::string> fileCreationProblem(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return std::nullopt;
    }
    if (errno != EEXIST) return path + ": " + std::strerror(errno);
    // O_NONBLOCK: a FIFO without reader fails at once instead of blocking start-up.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return path + ": " + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
}

// Why the missing folder could not be made: the nearest folder above it that exists must be one
// this process may write. Nothing is made.
std::optional<std::string> folderCreationProblem(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path above = folder;
    while (above.has_relative_path() && !std::filesystem::exists(above, error)) above = above.parent_path();
    if (above.empty()) above = ".";
    if (!std::filesystem::is_directory(above, error))
        return "Log folder " + folder.string() + " could not be created: " + std::strerror(ENOTDIR);
    if (::access(above.c_str(), W_OK | X_OK) != 0)
        return "Log folder " + folder.string() + " could not be created: " + std::strerror(errno);
    return std::nullopt;
}

// Why the log cannot be written at path, or nothing when it can; a missing folder is made, or with
// eLogFolder::leave only looked at.
std::optional<std::string> logFileProblem(const std::string& path, eLogFolder logFolder) {
    if (path.empty() || path.back() == '/') return path + ": names a folder, not a file";
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
        if (logFolder == eLogFolder::leave) return folderCreationProblem(folder);
        std::filesystem::create_directories(folder, error);
        if (error) return "Log folder " + folder.string() + " could not be created: " + error.message();
    }
    return fileCreationProblem(path);
}

// A path given in the file is checked; where no log can be written the default beside the program
// is used.
void checkLogFilePath(ConfigBuild& builder, const std::string& serverDirectory, eLogFolder logFolder) {
    std::string& path = builder.serverLogFilePath;
    if (builder.optionLines.count("serverLogFilePath") == 0) return;
    const std::optional<std::string> problem = logFileProblem(path, logFolder);
    if (!problem) return;
    const std::string fallback = findOption("serverLogFilePath")->fallback;
    builder.report("serverLogFilePath", "Server log file could not be created: " + *problem,
                   "; changing path to \"" + fallback + "\"");
    path = serverDirectory + fallback;
}

// One option line: the key before the first '=', the value after it, one blank dropped on each
// side of the '='. Nothing for lines without '=' or starting with it.
std::optional<std::pair<std::string, std::string>> splitOptionLine(const std::string& line) {
    size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) return std::nullopt;
    size_t keyEnd = line[equals - 1] == ' ' ? equals - 1 : equals;
    size_t valueStart = equals + 1 < line.size() && line[equals + 1] == ' ' ? equals + 2 : equals + 1;
    return std::make_pair(line.substr(0, keyEnd), line.substr(valueStart));
}

// A line that starts like a phone entry without being one, and that names no option either
// (phoneCheckInterval is an option).
bool isMisplacedPhoneLine(const std::string& line) {
    if (!looksLikePhoneEntry(line)) return false;
    const auto option = splitOptionLine(line);
    return !option || findOption(option->first) == nullptr;
}

void readOptionLine(ConfigBuild& builder, const std::string& line, std::size_t number) {
    const auto option = splitOptionLine(line);
    if (!option) return;
    builder.readingLine = number;
    builder.optionLines[option->first] = number;
    if (!builder.setVariable(option->first, option->second)) {
        const std::string close = closeOptionName(option->first);
        builder.report("", "Unsupported config entry: " + loggableInput(option->first) +
                               (close.empty() ? "" : " (did you mean " + close + "?)"));
    }
    builder.readingLine = 0;
}

// The option lines of lines, with their numbers (from 1): those before the first phone entry,
// without comments and blanks.
template <typename Visit>
void forEachOptionLine(const std::vector<std::string>& lines, Visit visit) {
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        if (isPhoneEntry(line)) break;
        if (line.empty() || line[0] == '#') continue;
        visit(line, index + 1);
    }
}

// Lines that the reading passes over although they look meant: an option after the phone entries
// starts, and a line that resembles a phone entry. Both would otherwise be silent mistakes, such as
// an allow-list that is never applied. Only the key or the line number is named: a line of either
// kind may hold a password.
void reportIgnoredLines(ConfigBuild& builder, const std::vector<std::string>& lines) {
    size_t firstPhone = 0; // line number of the first phone entry, 0 before it
    for (size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        const std::string number = std::to_string(index + 1);
        if (isMisplacedPhoneLine(line)) {
            builder.report("", "Line " + number + " is ignored: it is no phone entry, which starts with \"phone \"");
        } else if (isPhoneEntry(line)) {
            if (firstPhone == 0) firstPhone = index + 1;
        } else if (firstPhone != 0 && !line.empty() && line[0] != '#') {
            if (const auto option = splitOptionLine(line))
                builder.report("", "Option " + loggableInput(option->first) + " on line " + number +
                                       " is ignored: options must come before the first phone entry (line " +
                                       std::to_string(firstPhone) + ")");
        }
    }
}

// Every relative path, with or without folders, lies in the server directory, whatever the
// working directory is. An empty one stays empty, unless the option has a default file: then it
// names the server directory itself.
void resolvePaths(ConfigBuild& builder, const std::string& serverDirectory) {
    for (const st_Option& option : configOptions()) {
        if (option.type != eOptionType::path) continue;
        std::string& path = optionText(builder, option);
        if (!path.empty() || *option.fallback != '\0') setPath(path, serverDirectory);
    }
}

// A port option that holds no port: its value would leave the server or its peers without a port.
// An empty serverPort or providerPort is a mandatory option left unset, which checkConfig names.
void checkPorts(ConfigBuild& builder) {
    for (const st_Option& option : configOptions()) {
        if (option.type != eOptionType::port && option.type != eOptionType::portOrNone) continue;
        const std::string& value = optionText(builder, option);
        if (value.empty() && option.need == eNeed::mandatory) continue;
        if (std::optional<st_ValueProblem> problem = portProblem(option, value))
            builder.report(option.name, std::move(problem->text), std::move(problem->consequence));
    }
    // Two listeners cannot share a port.
    if (isPortNumber(builder.serverTlsPort) && builder.serverTlsPort == builder.serverPort)
        builder.report("serverTlsPort", "Option serverTlsPort is serverPort's port " + builder.serverPort,
                       "; there is no TLS port");
}

// Reads the whole of the regular file at path into text; the system's reason when it cannot. The
// file is opened without blocking, so that a FIFO put in its place cannot stop the reader.
std::optional<std::string> wholeRegularFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::string(std::strerror(errno));
    std::optional<std::string> problem;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        problem = std::strerror(errno);
    } else if (S_ISDIR(status.st_mode)) {
        problem = std::strerror(EISDIR);
    } else if (!S_ISREG(status.st_mode)) {
        problem = "not a regular file";
    }
    char buffer[65536];
    while (!problem) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            problem = std::strerror(errno);
        }
    }
    ::close(fd);
    return problem;
}

} // namespace

bool isPhoneEntry(const std::string& line) {
    return line.compare(0, 5, "phone") == 0 && (line.size() == 5 || line[5] == ' ' || line[5] == '\t');
}

std::string problemMessage(const st_ConfigProblem& problem) { return problem.text + problem.consequence; }

std::string locatedProblem(const st_ConfigProblem& problem) {
    return (problem.line == 0 ? std::string() : "line " + std::to_string(problem.line) + ": ") + problem.text;
}

void ConfigBuild::report(const std::string& option, std::string text, std::string consequence) {
    std::size_t line = readingLine;
    if (line == 0)
        if (auto set = optionLines.find(option); set != optionLines.end()) line = set->second;
    problems.push_back({line, option, std::move(text), std::move(consequence), false});
}

bool ConfigBuild::setVariable(const std::string& key, const std::string& value) {
    const st_Option* option = findOption(key);
    if (option == nullptr) return false;
    for (st_ValueProblem& problem : readOptionValue(*this, *option, value))
        report(option->name, std::move(problem.text), std::move(problem.consequence));
    return true;
}

int32_t ConfigBuild::getSecurityVersion(const std::string& name) {
    return protocolVersionOf(name).value_or(tls10Version);
}

Config readConfig(const std::string& serverDirectory, const std::vector<std::string>& lines,
                  std::vector<st_ConfigProblem>& problems, eLogFolder logFolder) {
    ConfigBuild builder;
    forEachOptionLine(lines, [&builder](const std::string& line, std::size_t number) {
        if (!isMisplacedPhoneLine(line)) readOptionLine(builder, line, number);
    });
    reportIgnoredLines(builder, lines);
    resolvePaths(builder, serverDirectory);
    checkLogFilePath(builder, serverDirectory, logFolder);
    checkPorts(builder);
    checkConfig(builder);
    problems = std::move(builder.problems);
    return builder;
}

std::string optionValue(const std::vector<std::string>& lines, const std::string& key, const std::string& fallback) {
    std::string value = fallback;
    forEachOptionLine(lines, [&](const std::string& line, std::size_t) {
        const auto option = splitOptionLine(line);
        if (option && option->first == key) value = option->second;
    });
    return value;
}

std::size_t optionLine(const std::vector<std::string>& lines, const std::string& key) {
    std::size_t found = 0;
    forEachOptionLine(lines, [&](const std::string& line, std::size_t number) {
        const auto option = splitOptionLine(line);
        if (option && option->first == key) found = number;
    });
    return found;
}

void setPath(std::string& path, const std::string& serverDirectory) {
    if (path.empty() || path[0] != '/') path = serverDirectory + path;
}

std::vector<std::string> unsetMandatoryOptions(const std::vector<std::string>& lines) {
    std::vector<std::string> unset;
    for (const st_Option& option : configOptions())
        if (option.need == eNeed::mandatory && optionValue(lines, option.name, "").empty())
            unset.push_back(option.name);
    return unset;
}

void checkConfig(ConfigBuild& builder) {
    const auto reportUnset = [&builder](const std::string& name) {
        builder.report(name, "Option " + name + " not set");
        builder.problems.back().unsetMandatory = true;
    };
    for (const st_Option& option : configOptions())
        if (option.need == eNeed::mandatory && optionText(builder, option).empty()) reportUnset(option.name);
    if (builder.providerTls.verificationPath.empty() && builder.providerTls.verificationFile.empty())
        reportUnset("providerSslVerificationPath");
}

bool readConfigLines(const std::string& path, std::vector<std::string>& lines, std::string* reason) {
    std::string text;
    if (const std::optional<std::string> problem = wholeRegularFile(path, text)) {
        if (reason != nullptr) *reason = *problem;
        return false;
    }
    lines.clear();
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return true;
}

st_ConfigFile configFileIn(const std::string& directory) {
    return {directory, directory + configFileName, configFileName};
}

st_ConfigFile configFileAt(const std::string& argument) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(argument, error);
    if (error) path = argument;
    std::string directory = path.parent_path().string();
    if (directory.empty() || directory.back() != '/') directory += '/';
    return {directory, path.string(), argument};
}

std::string unreadableConfigMessage(const std::string& name, const std::string& reason) {
    if (reason == std::strerror(ENOENT)) return name + " does not exist.";
    return name + " cannot be read: " + reason + "\n";
}

bool isPortNumber(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

} // namespace telvina
