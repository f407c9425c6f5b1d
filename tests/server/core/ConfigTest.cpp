// The configuration reader: option lines, defaults and paths, its problems with their lines, the
// log path check and the reading of the file into lines.
#include "Config.h"
#include "ConfigOptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/types.h>

namespace telvina {

namespace fs = std::filesystem;

namespace {

// Every mandatory option set, so that a case's own lines decide the whole output.
const std::vector<std::string> complete = {
    "providerId=custom",     "providerHostname=host", "providerUsername=user",
    "providerPassword=pass", "providerPingString={}",
};

struct st_ReadResult {
    Config config;
    std::string output; // every problem as start-up says it, one a line
    std::vector<st_ConfigProblem> problems;
};

std::string messagesOf(const std::vector<st_ConfigProblem>& problems) {
    std::string output;
    for (const st_ConfigProblem& problem : problems) output += problemMessage(problem) + "\n";
    return output;
}

st_ReadResult read(std::vector<std::string> lines, const std::string& directory = "/srv/",
                   eLogFolder logFolder = eLogFolder::make) {
    lines.insert(lines.begin(), complete.begin(), complete.end());
    std::vector<st_ConfigProblem> problems;
    Config config = readConfig(directory, lines, problems, logFolder);
    return {config, messagesOf(problems), problems};
}

// A temporary folder that the test removes again.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "telvina-core-XXXXXX").string();
        path = std::string(mkdtemp(pattern.data())) + "/";
    }
    ~TempDir() { fs::remove_all(path); }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path + name, std::ios::binary) << text;
        return path + name;
    }
    std::string path;
};

std::string textOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

struct st_OptionCase {
    const char* name;
    std::vector<std::string> lines;
    std::function<std::string(const Config&)> field;
    std::string expected;
    std::string output;
};

class OptionLines : public testing::TestWithParam<st_OptionCase> {};

TEST_P(OptionLines, StoreTheValueAndReportOnlyWhatIsWrong) {
    const st_OptionCase& c = GetParam();
    st_ReadResult result = read(c.lines);
    EXPECT_EQ(c.field(result.config), c.expected);
    EXPECT_EQ(result.output, c.output);
}

auto port = [](const Config& c) { return c.serverPort; };
auto id = [](const Config& c) { return c.providerId; };
auto ping = [](const Config& c) { return c.providerPingString; };
auto depth = [](const Config& c) { return std::to_string(c.providerTls.verifyDepth); };
auto version = [](const Config& c) { return std::to_string(c.providerTls.minProtocolVersion); };
auto deviceInformation = [](const Config& c) { return std::to_string(c.serverDeviceInformation); };
auto memoryBudget = [](const Config& c) { return std::to_string(c.serverMemoryBudgetMB); };
auto checkInterval = [](const Config& c) { return std::to_string(c.phoneCheckInterval); };
auto listenAddress = [](const Config& c) { return c.serverListenAddress; };
auto logLevel = [](const Config& c) { return std::string(logLevelName(c.serverLogLevel)); };

INSTANTIATE_TEST_SUITE_P(
    Parser, OptionLines,
    testing::Values(
        st_OptionCase{"NoBlanks", {"serverPort=1234"}, port, "1234", ""},
        st_OptionCase{"OneBlankEachSide", {"serverPort = 1234"}, port, "1234", ""},
        st_OptionCase{"TwoBlanksBeforeMakeAnUnknownKey",
                      {"serverPort  = 1234"},
                      port,
                      "26535",
                      "Unsupported config entry: serverPort  (did you mean serverPort?)\n"},
        st_OptionCase{
            "SecondBlankAfterStaysInValue",
            {"serverPort =  1234"},
            port,
            " 1234",
            "Option serverPort \" 1234\" is not a port from 1 to 65535; nothing listens until it is corrected.\n"},
        st_OptionCase{"KeysKeepTheirCase",
                      {"serverport=1234"},
                      port,
                      "26535",
                      "Unsupported config entry: serverport (did you mean serverPort?)\n"},
        st_OptionCase{"LastOccurrenceWins", {"serverPort=1", "serverPort=2"}, port, "2", ""},
        st_OptionCase{"CommentIsSkipped", {"#serverPort=1"}, port, "26535", ""},
        st_OptionCase{"LineWithoutEqualsIsSilent", {"serverPort 1", "", "   "}, port, "26535", ""},
        st_OptionCase{"LineStartingWithEqualsIsSilent", {"=serverPort=1"}, port, "26535", ""},
        st_OptionCase{
            "PhoneEntryEndsTheOptions",
            {"phone 201@10.0.0.5 yealink.json", "serverPort=1"},
            port,
            "26535",
            "Option serverPort on line 7 is ignored: options must come before the first phone entry (line 6)\n"},
        st_OptionCase{
            "PhoneEntryWithATabEndsTheOptions",
            {"phone\t201@10.0.0.5 a.json", "serverPort=1"},
            port,
            "26535",
            "Option serverPort on line 7 is ignored: options must come before the first phone entry (line 6)\n"},
        st_OptionCase{"OptionsAfterThePhonesAreNamedByKeyAndLine",
                      {"phone 201@10.0.0.5 a.json", "# comment", "", "serverAllowedClients=10.0.0.1",
                       "phone 202@10.0.0.6 a.json", "providerPassword=secret", "junk=1"},
                      port,
                      "26535",
                      "Option serverAllowedClients on line 9 is ignored: options must come before the first phone "
                      "entry (line 6)\n"
                      "Option providerPassword on line 11 is ignored: options must come before the first phone entry "
                      "(line 6)\n"
                      "Option junk on line 12 is ignored: options must come before the first phone entry (line 6)\n"},
        st_OptionCase{"LinesResemblingPhoneEntriesAreNamedAndEndNothing",
                      {"phonebook=1", "Phone 201@10.0.0.5 a.json user password", "PHONE", "serverPort=1"},
                      port,
                      "1",
                      "Line 6 is ignored: it is no phone entry, which starts with \"phone \"\n"
                      "Line 7 is ignored: it is no phone entry, which starts with \"phone \"\n"
                      "Line 8 is ignored: it is no phone entry, which starts with \"phone \"\n"},
        st_OptionCase{"ProviderIdIsLowerCased", {"providerId = Custom"}, id, "custom", ""},
        st_OptionCase{
            "LaterEqualsBelongToTheValue", {R"(providerPingString = {"q":"a=b"})"}, ping, R"({"q":"a=b"})", ""},
        st_OptionCase{"VerifyDepthLeadingNumber", {"providerVerifyDepth =  7 levels"}, depth, "7", ""},
        st_OptionCase{"VerifyDepthSigned", {"providerVerifyDepth=-2"}, depth, "-2", ""},
        st_OptionCase{"VerifyDepthNotANumber",
                      {"providerVerifyDepth=deep"},
                      depth,
                      "4",
                      "Option providerVerifyDepth is not a valid number, using 4\n"},
        st_OptionCase{"VerifyDepthEmpty",
                      {"providerVerifyDepth="},
                      depth,
                      "4",
                      "Option providerVerifyDepth is not a valid number, using 4\n"},
        st_OptionCase{"VerifyDepthTooLarge",
                      {"providerVerifyDepth=99999999999"},
                      depth,
                      "4",
                      "Option providerVerifyDepth is not a valid number, using 4\n"},
        st_OptionCase{"ProtocolVersionByName", {"providerMinProtocolVersion=TLS1_2_VERSION"}, version, "771", ""},
        st_OptionCase{"ProtocolVersionTls13", {"providerMinProtocolVersion=TLS1_3_VERSION"}, version, "772", ""},
        st_OptionCase{"ProtocolVersionNumber", {"providerMinProtocolVersion=772"}, version, "772", ""},
        st_OptionCase{"ProtocolVersionUnknownName",
                      {"providerMinProtocolVersion=TLS1_4_VERSION"},
                      version,
                      "769",
                      "Option providerMinProtocolVersion \"TLS1_4_VERSION\" is not a known version (TLS1_2_VERSION, "
                      "TLS1_3_VERSION, 771 or 772), using 769 (TLS 1.0)\n"},
        st_OptionCase{"ClientKeyFileIsAnOption",
                      {"providerClientKeyFile=/k.pem"},
                      [](const Config& c) { return c.providerTls.clientKeyFile; },
                      "/k.pem",
                      ""},
        st_OptionCase{
            "JwtIsAnOption", {"providerJwt=a.b.c"}, [](const Config& c) { return c.providerJwt; }, "a.b.c", ""},
        st_OptionCase{"DeviceInformationIsOffWithoutTheOption", {}, deviceInformation, "0", ""},
        st_OptionCase{"DeviceInformationStandard", {"serverDeviceInformation = Standard"}, deviceInformation, "1", ""},
        st_OptionCase{"DeviceInformationInAnyCase", {"serverDeviceInformation=extended"}, deviceInformation, "1", ""},
        st_OptionCase{"DeviceInformationOff",
                      {"serverDeviceInformation=Standard", "serverDeviceInformation=Off"},
                      deviceInformation,
                      "0",
                      ""},
        st_OptionCase{"DeviceInformationUnknownWord",
                      {"serverDeviceInformation=Yes"},
                      deviceInformation,
                      "0",
                      "Option serverDeviceInformation is neither Off nor Standard, using Off\n"},
        st_OptionCase{"AllowedClientsDefault",
                      {},
                      [](const Config& c) { return c.serverAllowedClients; },
                      "loopback, private",
                      ""},
        st_OptionCase{"AllowedClientsKeptAsWritten",
                      {"serverAllowedClients = 10.0.0.0/8 , any"},
                      [](const Config& c) { return c.serverAllowedClients; },
                      "10.0.0.0/8 , any",
                      ""},
        st_OptionCase{"ListenAddressDefaultIsEveryAddress", {}, listenAddress, "", ""},
        st_OptionCase{"ListenAddressesKeptAsWritten",
                      {"serverListenAddress=127.0.0.1, ::1"},
                      listenAddress,
                      "127.0.0.1, ::1",
                      ""},
        st_OptionCase{"ListenAddressEntriesThatAreNoAddressAreNamed",
                      {"serverListenAddress=::1, [::1], eth0"},
                      listenAddress,
                      "::1, [::1], eth0",
                      "Option serverListenAddress: \"[::1]\" is not an IPv4 or IPv6 address (written without "
                      "brackets); ignored\n"
                      "Option serverListenAddress: \"eth0\" is not an IPv4 or IPv6 address (written without "
                      "brackets); ignored\n"},
        st_OptionCase{"ListenAddressWithoutValidEntryIsLoopback",
                      {"serverListenAddress=localhost"},
                      listenAddress,
                      "localhost",
                      "Option serverListenAddress: \"localhost\" is not an IPv4 or IPv6 address (written without "
                      "brackets); ignored\n"
                      "Option serverListenAddress has no valid entry; listening on 127.0.0.1 only\n"},
        st_OptionCase{"TlsPortDefaultIsNone", {}, [](const Config& c) { return c.serverTlsPort; }, "0", ""},
        st_OptionCase{"TlsFileBesideTheProgram",
                      {"serverTlsCertificateFile=server.pem"},
                      [](const Config& c) { return c.serverTlsCertificateFile; },
                      "/srv/server.pem",
                      ""},
        st_OptionCase{"TlsFileWithPathAsWritten",
                      {"serverTlsKeyFile=/etc/telvina/server.key"},
                      [](const Config& c) { return c.serverTlsKeyFile; },
                      "/etc/telvina/server.key",
                      ""},
        st_OptionCase{"UnsetTlsFileStaysEmpty", {}, [](const Config& c) { return c.serverTlsClientCAFile; }, "", ""},
        st_OptionCase{"PlainStliDefaultOn", {}, [](const Config& c) { return c.serverPlainStli; }, "on", ""},
        st_OptionCase{"MemoryBudgetDefault", {}, memoryBudget, "256", ""},
        st_OptionCase{"MemoryBudgetAsWritten", {"serverMemoryBudgetMB=64"}, memoryBudget, "64", ""},
        st_OptionCase{"MemoryBudgetZeroIsRefused",
                      {"serverMemoryBudgetMB=0"},
                      memoryBudget,
                      "256",
                      "Option serverMemoryBudgetMB is not a positive number, using 256\n"},
        st_OptionCase{"MemoryBudgetNotANumber",
                      {"serverMemoryBudgetMB=lots"},
                      memoryBudget,
                      "256",
                      "Option serverMemoryBudgetMB is not a positive number, using 256\n"},
        st_OptionCase{"PhoneCheckIntervalDefault", {}, checkInterval, "60", ""},
        st_OptionCase{
            "PhoneCheckIntervalZeroTurnsThePeriodicCheckOff", {"phoneCheckInterval=0"}, checkInterval, "0", ""},
        st_OptionCase{"PhoneCheckIntervalNegativeIsRefused",
                      {"phoneCheckInterval=-5"},
                      checkInterval,
                      "60",
                      "Option phoneCheckInterval is not a number of seconds, using 60\n"},
        st_OptionCase{"PhoneCheckIntervalNotANumber",
                      {"phoneCheckInterval=often"},
                      checkInterval,
                      "60",
                      "Option phoneCheckInterval is not a number of seconds, using 60\n"},
        st_OptionCase{"LogLevelDefaultInfo", {}, logLevel, "info", ""},
        st_OptionCase{"LogLevelAsWritten", {"serverLogLevel = warning"}, logLevel, "warning", ""},
        st_OptionCase{"LogLevelInAnyCase", {"serverLogLevel=DEBUG"}, logLevel, "debug", ""},
        st_OptionCase{
            "LogLevelLastLineCounts", {"serverLogLevel=debug", "serverLogLevel=error"}, logLevel, "error", ""},
        st_OptionCase{"LogLevelUnknownWord",
                      {"serverLogLevel=verbose"},
                      logLevel,
                      "info",
                      "Option serverLogLevel \"verbose\" is not debug, info, warning or error, using info\n"}),
    [](const testing::TestParamInfo<st_OptionCase>& info) { return info.param.name; });

TEST(SecurityVersion, NamesAndNumbersMapToProtocolNumbersAndEverythingElseToTls10) {
    const std::pair<const char*, int32_t> cases[] = {
        {"SSL2_VERSION", 2},
        {"SSL3_VERSION", 0x0300},
        {"TLS1_1_VERSION", 0x0302},
        {"TLS1_2_VERSION", 0x0303},
        {"TLS1_VERSION", 0x0301},
        {"tls1_2_version", 0x0301},
        {"TLS1_2_VERSION ", 0x0301},
        {"", 0x0301},
        {"TLS1_3_VERSION", 0x0304},
        {"771", 0x0303},
        {"0x0304", 0x0304},
        {"0x304", 0x0304},
        {"768", 0x0300},
        {"773", 0x0301},
        {"0", 0x0301},
        {"771 ", 0x0301},
        {"-771", 0x0301},
        {"0x", 0x0301},
        {"99999999999", 0x0301},
    };
    for (const auto& [name, number] : cases) EXPECT_EQ(ConfigBuild::getSecurityVersion(name), number) << name;
}

// A suggestion only where exactly one option is close: a slip of a letter or two, or of case.
TEST(CloseOptionName, SuggestsTheOneOptionWithinTwoEdits) {
    const std::pair<const char*, const char*> cases[] = {
        {"serverAllowedClient", "serverAllowedClients"}, // one dropped
        {"serverAlowedClients", "serverAllowedClients"},
        {"ServerPort", "serverPort"},
        {"SERVERPORT", "serverPort"}, // case alone is no edit
        {"serverPrto", "serverPort"}, // a swap is two
        {"providerPasword", "providerPassword"},
        {"serverTPort", ""}, // serverPort and serverTlsPort are both close
        {"providerIw", ""},  // providerId and providerJwt
        {"serverPortNumber", ""},
        {"readFromWorkingDirectory", ""},
        {"", ""},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(closeOptionName(key), expected) << key;
}

// Every option's default is a value of its own type and range: written out, it reads as the
// option left out, without a message.
TEST(OptionTable, WritingAnOptionsDefaultIsLeavingItOut) {
    TempDir dir;
    std::vector<st_ConfigProblem> problems;
    const Config without = readConfig(dir.path, {}, problems);
    const std::string messages = messagesOf(problems);
    for (const st_Option& option : configOptions()) {
        const Config with = readConfig(dir.path, {std::string(option.name) + "=" + option.fallback}, problems);
        EXPECT_TRUE(sameOptionValue(option, with, without)) << option.name;
        EXPECT_EQ(messagesOf(problems), messages) << option.name;
    }
}

TEST(SetVariable, TellsKnownFromUnknownKeys) {
    ConfigBuild builder;
    EXPECT_TRUE(builder.setVariable("providerPassword", "secret"));
    EXPECT_EQ(builder.providerPassword, "secret");
    EXPECT_FALSE(builder.setVariable("providerpassword", "x"));
    EXPECT_FALSE(builder.setVariable("", "x"));
}

TEST(SetPath, PutsTheServerDirectoryInFrontOfBareNamesOnly) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"cert.pem", "/srv/", "/srv/cert.pem"},
        {"/etc/cert.pem", "/srv/", "/etc/cert.pem"},
        {"certs/cert.pem", "/srv/", "/srv/certs/cert.pem"},
        {"", "/srv/", "/srv/"},
        {"cert.pem", "", "cert.pem"},
    };
    for (auto [path, directory, expected] : cases) {
        setPath(path, directory);
        EXPECT_EQ(path, expected);
    }
}

TEST(ReadConfig, DefaultFilesLieInTheServerDirectory) {
    st_ReadResult result = read({});
    EXPECT_EQ(result.config.providerTls.verificationFile, "/srv/cert.pem");
    EXPECT_EQ(result.config.serverLogFilePath, "/srv/TelvinaServer.log");
    EXPECT_EQ(result.config.providerPort, "443");
    EXPECT_EQ(result.config.providerTls.protocol, "HTTPS");
    EXPECT_EQ(result.config.providerTls.verifyDepth, 4);
    EXPECT_EQ(result.output, "");
}

TEST(ReadConfig, EmptyVerificationSettingsAreReportedOnlyWithoutServerDirectory) {
    std::vector<std::string> lines = {"providerSslVerificationFilename=", "providerSslVerificationPath ="};
    st_ReadResult inDirectory = read(lines, "/srv/");
    EXPECT_EQ(inDirectory.config.providerTls.verificationFile, "/srv/");
    EXPECT_EQ(inDirectory.output, "");
    st_ReadResult bare = read(lines, "");
    EXPECT_EQ(bare.config.providerTls.verificationFile, "");
    EXPECT_EQ(bare.output, "Option providerSslVerificationPath not set\n");
}

TEST(CheckConfig, ReportsEveryEmptyMandatoryOptionInOrder) {
    ConfigBuild builder;
    for (const char* key :
         {"providerId", "providerHostname", "providerUsername", "providerPassword", "providerPingString", "serverPort",
          "providerPort", "providerProtocol", "providerSslVerificationFilename", "serverIpAddress", "providerClientId"})
        builder.setVariable(key, "");
    builder.serverLogFilePath.clear(); // the log path check never lets an empty value through
    checkConfig(builder);
    for (const st_ConfigProblem& problem : builder.problems) EXPECT_TRUE(problem.unsetMandatory) << problem.text;
    EXPECT_EQ(messagesOf(builder.problems),
              "Option providerId not set\nOption providerHostname not set\nOption providerUsername not set\n"
              "Option providerPassword not set\nOption providerPingString not set\nOption serverPort not set\n"
              "Option serverLogFilePath not set\nOption providerPort not set\nOption providerProtocol not set\n"
              "Option providerSslVerificationPath not set\n");
}

TEST(LogFilePathCheck, AcceptsCreatablePathsWithoutLeavingOrChangingFiles) {
    TempDir dir;
    std::string fresh = dir.path + "fresh.log";
    std::string existing = dir.write("existing.log", "old lines\n");
    struct stat before {};
    ::stat(existing.c_str(), &before);

    st_ReadResult result = read({"serverLogFilePath=" + fresh});
    EXPECT_EQ(result.config.serverLogFilePath, fresh);
    EXPECT_FALSE(fs::exists(fresh));

    result = read({"serverLogFilePath=" + existing});
    EXPECT_EQ(result.config.serverLogFilePath, existing);
    struct stat after {};
    ::stat(existing.c_str(), &after);
    EXPECT_EQ(textOf(existing), "old lines\n");
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(result.output, "");
}

TEST(LogFilePathCheck, FallsBackToTheDefaultAndSaysWhy) {
    TempDir dir;
    dir.write("plain-file", "");
    const std::pair<std::string, std::string> failing[] = {
        {dir.path + "plain-file/srv.log",
         "Log folder " + dir.path + "plain-file could not be created: Not a directory"},
        {dir.path, dir.path + ": names a folder, not a file"},
        {"", "/srv/: names a folder, not a file"},
    };
    for (const auto& [path, reason] : failing) {
        st_ReadResult result = read({"serverLogFilePath=" + path});
        EXPECT_EQ(result.config.serverLogFilePath, "/srv/TelvinaServer.log") << path;
        EXPECT_EQ(result.output,
                  "Server log file could not be created: " + reason + "; changing path to \"TelvinaServer.log\"\n");
    }
}

// --check only looks: a missing folder that could be made is no problem and is not made; one that
// cannot be made is named as the server would name it.
TEST(LogFilePathCheck, LeavingTheFolderMakesNothingAndStillNamesWhatCannotBeMade) {
    TempDir dir;
    dir.write("plain-file", "");
    st_ReadResult result = read({"serverLogFilePath=logs/deeper/T.log"}, dir.path, eLogFolder::leave);
    EXPECT_EQ(result.config.serverLogFilePath, dir.path + "logs/deeper/T.log");
    EXPECT_EQ(result.output, "");
    EXPECT_FALSE(fs::exists(dir.path + "logs"));
    result = read({"serverLogFilePath=plain-file/deeper/T.log"}, dir.path, eLogFolder::leave);
    EXPECT_EQ(result.output, "Server log file could not be created: Log folder " + dir.path +
                                 "plain-file/deeper could not be created: Not a directory; changing path to "
                                 "\"TelvinaServer.log\"\n");
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].line, complete.size() + 1);
}

// A relative path with folders lies in the server folder like a bare name, whatever the working
// directory; its missing folders are made, and no file is left behind.
TEST(LogFilePathCheck, RelativePathsLieInTheServerFolder) {
    TempDir dir;
    st_ReadResult result = read({"serverLogFilePath=rel/deeper/T.log"}, dir.path);
    EXPECT_EQ(result.config.serverLogFilePath, dir.path + "rel/deeper/T.log");
    EXPECT_EQ(result.output, "");
    EXPECT_TRUE(fs::is_directory(dir.path + "rel/deeper"));
    EXPECT_TRUE(fs::is_empty(dir.path + "rel/deeper"));
    result = read({"serverLogFilePath=T.log"}, dir.path);
    EXPECT_EQ(result.config.serverLogFilePath, dir.path + "T.log");
}

TEST(ReadConfigLines, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"a=1\nb=2\n", {"a=1", "b=2"}},
        {"a=1\nphone 201@h p.json", {"a=1", "phone 201@h p.json"}}, // last line without line feed
        {"a=1\r\nb=2\r\n", {"a=1", "b=2"}},
        {"a=1\r\r\n", {"a=1\r"}},
        {"a=\r1\n", {"a=\r1"}},
        {"\n\n", {"", ""}},
        {"", {}},
        {std::string("k=\0v\n", 5), {std::string("k=\0v", 4)}},
    };
    TempDir dir;
    for (const auto& [text, expected] : cases) {
        std::vector<std::string> lines = {"left over"};
        ASSERT_TRUE(readConfigLines(dir.write("c.txt", text), lines));
        EXPECT_EQ(lines, expected) << testing::PrintToString(text);
    }
}

TEST(ReadConfigLines, FailsWithTheSystemsReasonForAMissingFileAFolderOrAFifo) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path + "fifo").c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {dir.path + "absent.txt", "No such file or directory"},
        {dir.path, "Is a directory"},
        {dir.path + "fifo", "not a regular file"}, // and no wait for a writer
    };
    for (const auto& [path, expected] : cases) {
        std::vector<std::string> lines = {"kept"};
        std::string reason;
        EXPECT_FALSE(readConfigLines(path, lines, &reason)) << path;
        EXPECT_EQ(reason, expected) << path;
        EXPECT_EQ(lines, std::vector<std::string>{"kept"});
    }
    EXPECT_EQ(unreadableConfigMessage("TelvinaServer.txt", "No such file or directory"),
              "TelvinaServer.txt does not exist.");
    EXPECT_EQ(unreadableConfigMessage("/etc/telvina/T.txt", "Permission denied"),
              "/etc/telvina/T.txt cannot be read: Permission denied\n");
}

// Each problem is on the line of its option, the last that sets it, also when it is found after
// the whole file is read; a problem of no one line, or one that names its line, has none.
TEST(ReadConfig, PutsEveryProblemOnTheLineOfItsOption) {
    std::vector<st_ConfigProblem> problems;
    readConfig("/srv/",
               {"providerId=custom", "providerVerifyDepth=deep", "serverPort=1", "serverPort=27x36", "# comment",
                "serverTlsPort=70000", "providerPasword=secret", "phone 201@10.0.0.5 a.json", "serverPort=1"},
               problems);
    std::string located;
    for (const st_ConfigProblem& problem : problems) located += locatedProblem(problem) + "\n";
    EXPECT_EQ(located,
              "line 2: Option providerVerifyDepth is not a valid number\n"
              "line 7: Unsupported config entry: providerPasword (did you mean providerPassword?)\n"
              "Option serverPort on line 9 is ignored: options must come before the first phone entry (line 8)\n"
              "line 4: Option serverPort \"27x36\" is not a port from 1 to 65535\n"
              "line 6: Option serverTlsPort \"70000\" is neither 0 nor a port from 1 to 65535\n"
              "Option providerHostname not set\nOption providerUsername not set\nOption providerPassword not set\n"
              "Option providerPingString not set\n");
    EXPECT_EQ(problemMessage(problems[3]),
              "Option serverPort \"27x36\" is not a port from 1 to 65535; nothing listens until it is corrected.");
}

TEST(ReadConfig, SurvivesJunkLongLinesAndThousandsOfLines) {
    std::mt19937 random(7);
    std::vector<std::string> lines;
    for (int i = 0; i < 5000; ++i) {
        std::string line(random() % 200, '\0');
        for (char& c : line) c = static_cast<char>(random() % 256);
        lines.push_back(line);
    }
    lines.push_back(std::string(1 << 20, 'k') + "=" + std::string(1 << 20, 'v'));
    lines.push_back("providerVerifyDepth");
    lines.push_back("providerUsername=");
    lines.push_back("providerMinProtocolVersion=" + std::string(100000, '9'));
    for (auto& line : lines)
        if (line.compare(0, 5, "phone") == 0) line[0] = 'P'; // keep the option section open to the end
    lines.push_back("serverPort=4321");

    std::vector<st_ConfigProblem> problems;
    Config config = readConfig("/srv/", lines, problems);
    EXPECT_EQ(config.serverPort, "4321");
    EXPECT_EQ(config.providerTls.minProtocolVersion, 769);
    EXPECT_NE(messagesOf(problems).find("Option providerUsername not set\n"), std::string::npos);
}

} // namespace telvina
