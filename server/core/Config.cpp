#include "Config.h"

#include "AddressList.h"
#include "DeviceInformationMode.h"
#include "Log.h"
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

namespace {

const char* const defaultLogFileName = "TelvinaServer.log";

// A line that an administrator meant as a phone entry but that is none, such as "Phone 201@..."
// or "phonebook=1".
bool looksLikePhoneEntry(const std::string& line) {
    static const char word[] = "phone";
    if (line.size() < sizeof word - 1 || isPhoneEntry(line)) return false;
    for (size_t at = 0; at < sizeof word - 1; ++at)
        if ((line[at] | 0x20) != word[at]) return false;
    return true;
}

std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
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

// Why the log cannot be written at path, or nothing when it can; a missing folder is created.
std::optional<std::string> logFileProblem(const std::string& path) {
    if (path.empty() || path.back() == '/') return path + ": names a folder, not a file";
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error) return "Log folder " + folder.string() + " could not be created: " + error.message();
    }
    return fileCreationProblem(path);
}

// A relative path, with or without folders, lies in the server directory, whatever the working
// directory is. A path given in the file is checked; where no log can be written the default
// beside the program is used.
void resolveLogFilePath(ConfigBuild& builder, const std::string& serverDirectory) {
    std::string& path = builder.serverLogFilePath;
    if (path.empty() || path[0] != '/') path = serverDirectory + path;
    if (!builder.logFilePathGiven) return;
    const std::optional<std::string> problem = logFileProblem(path);
    if (!problem) return;
    builder.report("Server log file could not be created.");
    builder.report(*problem);
    builder.report(std::string("Changing path to \"") + defaultLogFileName + "\"");
    path = serverDirectory + defaultLogFileName;
}

// The decimal integer at the start of value, after blanks; nothing when there is none or it
// does not fit.
std::optional<int32_t> leadingInteger(const std::string& value) {
    size_t start = value.find_first_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    const char* first = value.data() + start;
    if (*first == '+') ++first; // from_chars takes '-' but not '+'
    int32_t number = 0;
    auto [end, error] = std::from_chars(first, value.data() + value.size(), number);
    if (error != std::errc()) return std::nullopt;
    return number;
}

bool deviceInformationFrom(ConfigBuild& builder, const std::string& value) {
    if (std::optional<bool> on = deviceInformationFromWord(value)) return *on;
    builder.report("Option serverDeviceInformation is neither Off nor Standard, using Off");
    return false;
}

// A count from 0 to most; out of range or no number gives fallback, said so.
int32_t boundedCountFrom(ConfigBuild& builder, const char* option, const std::string& value, int32_t most,
                         int32_t fallback) {
    const std::optional<int32_t> count = leadingInteger(value);
    if (count && *count >= 0 && *count <= most) return *count;
    builder.report(std::string("Option ") + option + " is not a number from 0 to " + std::to_string(most) + ", using " +
                   std::to_string(fallback));
    return fallback;
}

int32_t keepDaysFrom(ConfigBuild& builder, const std::string& value) {
    const std::optional<int32_t> days = leadingInteger(value);
    if (days && *days >= 0) return *days;
    builder.report("Option serverLogKeepDays is not a valid number, using 0");
    return 0;
}

int32_t memoryBudgetFrom(ConfigBuild& builder, const std::string& value) {
    const std::optional<int32_t> megabytes = leadingInteger(value);
    if (megabytes && *megabytes > 0) return *megabytes;
    builder.report("Option serverMemoryBudgetMB is not a positive number, using 256");
    return 256;
}

int32_t checkIntervalFrom(ConfigBuild& builder, const std::string& value) {
    const std::optional<int32_t> seconds = leadingInteger(value);
    if (seconds && *seconds >= 0) return *seconds;
    builder.report("Option phoneCheckInterval is not a number of seconds, using 60");
    return 60;
}

int32_t verifyDepthFrom(ConfigBuild& builder, const std::string& value) {
    if (auto depth = leadingInteger(value)) return *depth;
    builder.report("Option providerVerifyDepth is not a valid number, using 4");
    return 4;
}

constexpr int32_t defaultSecurityVersion = 0x0301; // TLS 1.0

// The protocol number of a version name or of the number itself (decimal, or hexadecimal after
// "0x"); nothing for any other text.
std::optional<int32_t> securityVersionOf(const std::string& text) {
    static const std::map<std::string, int32_t> versions = {{"SSL2_VERSION", 2},        {"SSL3_VERSION", 0x0300},
                                                            {"TLS1_VERSION", 0x0301},   {"TLS1_1_VERSION", 0x0302},
                                                            {"TLS1_2_VERSION", 0x0303}, {"TLS1_3_VERSION", 0x0304}};
    if (auto version = versions.find(text); version != versions.end()) return version->second;
    const bool hexadecimal = text.compare(0, 2, "0x") == 0;
    const char* first = text.data() + (hexadecimal ? 2 : 0);
    const char* last = text.data() + text.size();
    int32_t number = 0;
    auto [end, error] = std::from_chars(first, last, number, hexadecimal ? 16 : 10);
    if (first == last || error != std::errc() || end != last) return std::nullopt;
    for (const auto& [name, known] : versions)
        if (known == number) return number;
    return std::nullopt;
}

int32_t minProtocolVersionFrom(ConfigBuild& builder, const std::string& value) {
    if (std::optional<int32_t> version = securityVersionOf(value)) return *version;
    builder.report("Option providerMinProtocolVersion \"" + loggableInput(value) +
                   "\" is not a known version (TLS1_2_VERSION, TLS1_3_VERSION, 771 or 772), using 769 (TLS 1.0)");
    return defaultSecurityVersion;
}

// Names each entry that is no address; the listener leaves them out.
void checkListenAddresses(ConfigBuild& builder, const std::string& value) {
    const st_ListenList list = parseListenList(value);
    for (const std::string& entry : list.badEntries)
        builder.report("Option serverListenAddress: \"" + loggableInput(entry) +
                       "\" is not an IPv4 or IPv6 address (written without brackets); ignored");
    if (list.addresses.empty() && !list.badEntries.empty())
        builder.report("Option serverListenAddress has no valid entry; listening on 127.0.0.1 only");
}

using Setter = void (*)(ConfigBuild&, const std::string&);

const std::map<std::string, Setter>& setters() {
    static const std::map<std::string, Setter> table = {
        {"serverIpAddress", [](ConfigBuild& c, const std::string& v) { c.serverIpAddress = v; }},
        {"providerId", [](ConfigBuild& c, const std::string& v) { c.providerId = lowerCased(v); }},
        {"providerHostname", [](ConfigBuild& c, const std::string& v) { c.providerHostname = v; }},
        {"providerClientId", [](ConfigBuild& c, const std::string& v) { c.providerClientId = v; }},
        {"providerClientSecret", [](ConfigBuild& c, const std::string& v) { c.providerClientSecret = v; }},
        {"providerUsername", [](ConfigBuild& c, const std::string& v) { c.providerUsername = v; }},
        {"providerPassword", [](ConfigBuild& c, const std::string& v) { c.providerPassword = v; }},
        {"providerPingString", [](ConfigBuild& c, const std::string& v) { c.providerPingString = v; }},
        {"serverPort", [](ConfigBuild& c, const std::string& v) { c.serverPort = v; }},
        {"serverLogFilePath",
         [](ConfigBuild& c, const std::string& v) {
             c.serverLogFilePath = v;
             c.logFilePathGiven = true;
         }},
        {"providerPort", [](ConfigBuild& c, const std::string& v) { c.providerPort = v; }},
        {"providerProtocol", [](ConfigBuild& c, const std::string& v) { c.providerProtocol = v; }},
        {"providerSslVerificationFilename",
         [](ConfigBuild& c, const std::string& v) { c.providerSslVerificationFilename = v; }},
        {"providerSslVerificationPath",
         [](ConfigBuild& c, const std::string& v) { c.providerSslVerificationPath = v; }},
        {"providerMinProtocolVersion",
         [](ConfigBuild& c, const std::string& v) { c.providerMinProtocolVersion = minProtocolVersionFrom(c, v); }},
        {"providerVerifyDepth",
         [](ConfigBuild& c, const std::string& v) { c.providerVerifyDepth = verifyDepthFrom(c, v); }},
        {"providerJwt", [](ConfigBuild& c, const std::string& v) { c.providerJwt = v; }},
        {"providerClientKeyFile", [](ConfigBuild& c, const std::string& v) { c.providerClientKeyFile = v; }},
        {"providerClientCertificateFile",
         [](ConfigBuild& c, const std::string& v) { c.providerClientCertificateFile = v; }},
        {"serverDeviceInformation",
         [](ConfigBuild& c, const std::string& v) { c.serverDeviceInformation = deviceInformationFrom(c, v); }},
        {"serverListenAddress",
         [](ConfigBuild& c, const std::string& v) {
             checkListenAddresses(c, v);
             c.serverListenAddress = v;
         }},
        {"serverAllowedClients", [](ConfigBuild& c, const std::string& v) { c.serverAllowedClients = v; }},
        {"serverMaxClientsPerAddress", [](ConfigBuild& c, const std::string& v) { c.serverMaxClientsPerAddress = v; }},
        {"serverTlsPort", [](ConfigBuild& c, const std::string& v) { c.serverTlsPort = v; }},
        {"serverTlsCertificateFile", [](ConfigBuild& c, const std::string& v) { c.serverTlsCertificateFile = v; }},
        {"serverTlsKeyFile", [](ConfigBuild& c, const std::string& v) { c.serverTlsKeyFile = v; }},
        {"serverTlsClientCAFile", [](ConfigBuild& c, const std::string& v) { c.serverTlsClientCAFile = v; }},
        {"serverPlainStli", [](ConfigBuild& c, const std::string& v) { c.serverPlainStli = v; }},
        {"serverClientIdleMinutes", [](ConfigBuild& c, const std::string& v) { c.serverClientIdleMinutes = v; }},
        {"serverClientRights", [](ConfigBuild& c, const std::string& v) { c.serverClientRights = v; }},
        {"serverLogKeepDays", [](ConfigBuild& c, const std::string& v) { c.serverLogKeepDays = keepDaysFrom(c, v); }},
        {"serverMemoryBudgetMB",
         [](ConfigBuild& c, const std::string& v) { c.serverMemoryBudgetMB = memoryBudgetFrom(c, v); }},
        // Bounded, so that the history's memory stays bounded at any number of phones.
        {"serverEventHistory",
         [](ConfigBuild& c,
            const std::string&
                v) { c.serverEventHistory = boundedCountFrom(c, "serverEventHistory", v, 100000, 1000); }},
        {"serverEventHistoryMinutes",
         [](ConfigBuild& c,
            const std::string&
                v) { c.serverEventHistoryMinutes = boundedCountFrom(c, "serverEventHistoryMinutes", v, 1440, 10); }},
        {"phoneCheckInterval",
         [](ConfigBuild& c, const std::string& v) { c.phoneCheckInterval = checkIntervalFrom(c, v); }},
    };
    return table;
}

const char* const mandatoryOptions[] = {"providerId",        "providerHostname",   "providerUsername",
                                        "providerPassword",  "providerPingString", "serverPort",
                                        "serverLogFilePath", "providerPort",       "providerProtocol"};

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
    return !option || setters().count(option->first) == 0;
}

void readOptionLine(ConfigBuild& builder, const std::string& line) {
    const auto option = splitOptionLine(line);
    if (!option) return;
    if (!builder.setVariable(option->first, option->second))
        builder.report("Unsupported config entry: " + loggableInput(option->first));
}

// The option lines of lines: those before the first phone entry, without comments and blanks.
template <typename Visit>
void forEachOptionLine(const std::vector<std::string>& lines, Visit visit) {
    for (const std::string& line : lines) {
        if (isPhoneEntry(line)) break;
        if (line.empty() || line[0] == '#') continue;
        visit(line);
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
            builder.report("Line " + number + " is ignored: it is no phone entry, which starts with \"phone \"");
        } else if (isPhoneEntry(line)) {
            if (firstPhone == 0) firstPhone = index + 1;
        } else if (firstPhone != 0 && !line.empty() && line[0] != '#') {
            if (const auto option = splitOptionLine(line))
                builder.report("Option " + loggableInput(option->first) + " on line " + number +
                               " is ignored: options must come before the first phone entry (line " +
                               std::to_string(firstPhone) + ")");
        }
    }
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

void ConfigBuild::report(const std::string& message) {
    printMessage(message + "\n");
    messages.push_back(message);
}

bool ConfigBuild::setVariable(const std::string& key, const std::string& value) {
    auto setter = setters().find(key);
    if (setter == setters().end()) return false;
    setter->second(*this, value);
    return true;
}

int32_t ConfigBuild::getSecurityVersion(const std::string& name) {
    return securityVersionOf(name).value_or(defaultSecurityVersion);
}

Config readConfig(const std::string& serverDirectory, const std::vector<std::string>& lines,
                  std::vector<std::string>* messages) {
    ConfigBuild builder;
    forEachOptionLine(lines, [&builder](const std::string& line) {
        if (!isMisplacedPhoneLine(line)) readOptionLine(builder, line);
    });
    reportIgnoredLines(builder, lines);
    resolveLogFilePath(builder, serverDirectory);
    setPath(builder.providerSslVerificationFilename, serverDirectory);
    for (std::string* tlsFile :
         {&builder.serverTlsCertificateFile, &builder.serverTlsKeyFile, &builder.serverTlsClientCAFile})
        if (!tlsFile->empty()) setPath(*tlsFile, serverDirectory);
    if (!builder.serverClientRights.empty()) setPath(builder.serverClientRights, serverDirectory);
    checkConfig(builder);
    if (messages != nullptr) *messages = std::move(builder.messages);
    return builder;
}

std::string optionValue(const std::vector<std::string>& lines, const std::string& key, const std::string& fallback) {
    std::string value = fallback;
    forEachOptionLine(lines, [&](const std::string& line) {
        const auto option = splitOptionLine(line);
        if (option && option->first == key) value = option->second;
    });
    return value;
}

void setPath(std::string& path, const std::string& serverDirectory) {
    if (path.find('/') == std::string::npos) path = serverDirectory + path;
}

std::vector<std::string> unsetMandatoryOptions(const std::vector<std::string>& lines) {
    std::vector<std::string> unset;
    for (const char* name : mandatoryOptions)
        if (optionValue(lines, name, "").empty()) unset.push_back(name);
    return unset;
}

void checkConfig(ConfigBuild& builder) {
    const std::pair<const char*, const std::string*> mandatory[] = {
        {"providerId", &builder.providerId},
        {"providerHostname", &builder.providerHostname},
        {"providerUsername", &builder.providerUsername},
        {"providerPassword", &builder.providerPassword},
        {"providerPingString", &builder.providerPingString},
        {"serverPort", &builder.serverPort},
        {"serverLogFilePath", &builder.serverLogFilePath},
        {"providerPort", &builder.providerPort},
        {"providerProtocol", &builder.providerProtocol},
    };
    for (const auto& [name, value] : mandatory)
        if (value->empty()) builder.report(std::string("Option ") + name + " not set");
    if (builder.providerSslVerificationPath.empty() && builder.providerSslVerificationFilename.empty())
        builder.report("Option providerSslVerificationPath not set");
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

std::string unreadableConfigMessage(const std::string& reason) {
    if (reason == std::strerror(ENOENT)) return "TelvinaServer.txt does not exist.";
    return "TelvinaServer.txt cannot be read: " + reason + "\n";
}

bool isPortNumber(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

std::string badPortMessage(const std::string& value, const std::string& keptPort) {
    std::string message = "Option serverPort \"" + value + "\" is not a port from 1 to 65535; ";
    if (keptPort.empty()) return message + "nothing listens until it is corrected.";
    return message + "the server keeps listening on port " + keptPort + ".";
}
