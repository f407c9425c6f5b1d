// Start-up of the real server binary in a temporary folder.
#include "Log.h"
#include "ServerFixture.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace telvina {

using namespace std::chrono_literals;
using telvina::test::freeTcpPort;
using telvina::test::ServerFixture;

namespace {

// Each test prepares a temporary folder, launches the server there as a separate process and
// judges it from outside: by exit status, console output, log and listening port. The
// configuration has to be written before the start. Tests that expect the process to end, or its
// port to be taken, start without waiting for the port; the others wait until it answers. Console
// output is often compared whole, so this constant also fixes the order of the messages, and its
// last line marks the end of the parse.
const std::string emptyFileMessages =
    "Option providerId not set\nOption providerHostname not set\nOption providerUsername not set\n"
    "Option providerPassword not set\nOption providerPingString not set\n";

// A socket that holds a TCP port without serving it.
class PortHolder {
public:
    // The address is given in host byte order, as the INADDR_ constants are. A failed bind or
    // listen only leaves held false, so callers must check it before relying on the port being
    // taken.
    explicit PortHolder(uint32_t address, int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<uint16_t>(port));
        where.sin_addr.s_addr = htonl(address);
        held = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, 1) == 0;
    }
    ~PortHolder() { ::close(fd); }
    int fd;
    bool held = false;
};

// The SigIgn line holds a hexadecimal mask in which signal n is bit n-1: SIGPIPE is 13, so a mask
// of 1000 shifted right by 12 gives 1. The process must still be running, since without its status
// file the result is false.
bool ignoresSigpipe(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
    return false;
}

std::string exampleConfiguration(int port) {
    std::ifstream in(TELVINA_SOURCE_DIR "/examples/TelvinaServer.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    // The text sought is 18 characters long, which is the count replaced below. An empty result
    // tells the caller that the example lacks this exact spelling.
    size_t at = config.find("serverPort = 26535");
    return at == std::string::npos ? "" : config.replace(at, 18, "serverPort = " + std::to_string(port));
}

} // namespace

TEST(Startup, MissingConfigurationFileEndsWithStatusOneAndABareMessage) {
    ServerFixture server;
    server.startNoWait();
    EXPECT_EQ(server.waitExit(10s), 1);
    // An exact comparison: this message ends without a line feed, unlike the one for an unreadable
    // file.
    EXPECT_EQ(server.output(), "TelvinaServer.txt does not exist.");
}

// Root reads every file whatever its mode, so the mode case runs only for other users; a folder in
// the file's place shows the fault for everyone.
TEST(Startup, UnreadableConfigurationFileIsNamedWithTheSystemsReason) {
    ServerFixture server;
    // Linux lets a directory be opened for reading and fails only at the read, so this reaches the
    // read error even for root.
    std::filesystem::create_directory(server.dir() + "TelvinaServer.txt");
    server.startNoWait();
    EXPECT_EQ(server.waitExit(10s), 1);
    EXPECT_EQ(server.output(), "TelvinaServer.txt cannot be read: Is a directory\n");
    if (::geteuid() == 0) return;
    std::filesystem::remove(server.dir() + "TelvinaServer.txt");
    server.writeConfig("serverPort=1\n");
    std::filesystem::permissions(server.dir() + "TelvinaServer.txt", std::filesystem::perms::none);
    server.startNoWait();
    EXPECT_EQ(server.waitExit(10s), 1);
    EXPECT_EQ(server.output(), "TelvinaServer.txt cannot be read: Permission denied\n");
}

TEST(Startup, ConfigurationFileIsFoundThroughTheProgramPath) {
    ServerFixture server;
    // Each file holds a different unknown key. The server names that key in its complaint, which
    // reveals which of the two files it read.
    server.writeConfig("readFromWorkingDirectory=1\nserverPort=" + std::to_string(freeTcpPort()) + "\n");
    server.writeFile("sub/TelvinaServer.txt", "readFromSub=1\nserverPort=" + std::to_string(freeTcpPort()) + "\n");
    const std::pair<std::string, std::string> cases[] = {
        {"TelvinaServer", "readFromWorkingDirectory"},
        {"sub/TelvinaServer", "readFromSub"},
        {server.dir() + "sub/TelvinaServer", "readFromSub"},
        {server.dir() + "TelvinaServer", "readFromWorkingDirectory"},
    };
    for (const auto& [programPath, key] : cases) {
        server.startNoWait(programPath);
        // The messages come one by one; the last one says the parse is over.
        EXPECT_TRUE(server.waitForOutput(emptyFileMessages, 10s)) << programPath;
        EXPECT_EQ(server.output(), "Unsupported config entry: " + key + "\n" + emptyFileMessages) << programPath;
        // Two cases share each file and therefore its port, so the process must be gone before the
        // next one starts.
        server.stop();
    }
}

TEST(Startup, EmptyFileReportsTheMandatoryOptionsAndListensOnTheDefaultPort) {
    // The temporary holder is destroyed once the condition has been evaluated, so the port is free
    // again before the server starts.
    if (!PortHolder(INADDR_ANY, 26535).held) GTEST_SKIP() << "port 26535 is taken on this machine";
    ServerFixture server;
    server.writeConfig("");
    ASSERT_TRUE(server.start(26535)) << server.output();
    // Complete while the server runs: every message is flushed as it is written.
    ASSERT_TRUE(server.waitForOutput("Option providerPingString not set\n", 10s));
    EXPECT_EQ(server.output(), emptyFileMessages);
    // Another program could take the port between the probe and the start, and would then answer
    // in the server's place; the retry message gives that away.
    EXPECT_EQ(server.log().find("Retry in 30 seconds."), std::string::npos) << "another program took 26535";
}

TEST(Startup, ListensOnTheConfiguredPortAndLogsThePing) {
    int port = freeTcpPort();
    int providerPort = freeTcpPort(); // nobody answers there
    ServerFixture server;
    server.writeConfig(
        "providerId = Custom\nproviderHostname = 127.0.0.1\nproviderProtocol = HTTP\n"
        "providerPort = " +
        std::to_string(providerPort) +
        "\nproviderUsername = u\n"
        "providerPassword = p\nproviderPingString = {\"method\":\"GET\",\"resource\":\"/ping\"}\n"
        "serverPort = " +
        std::to_string(port) + "\n");
    ASSERT_TRUE(server.start(port)) << server.output();
    EXPECT_EQ(server.output(), "");
    // The failure line follows the ping line, so waiting for it first lets a single copy of the
    // log serve the check below.
    ASSERT_TRUE(server.waitForLog("[Address: 127.0.0.1]not ok\n", 10s)) << server.log();
    std::string log = server.log();
    EXPECT_NE(log.find("][Address: 127.0.0.1]Ping provider\n"), std::string::npos) << log;
    EXPECT_TRUE(
        std::filesystem::exists(logFileNameFor(server.dir() + "TelvinaServer.log", std::chrono::system_clock::now())));
    EXPECT_TRUE(ignoresSigpipe(server.processId()));
}

TEST(Startup, CrLfFileWhoseLastLineHasNoLineFeedIsReadWhole) {
    int port = freeTcpPort();
    ServerFixture server;
    // The hostname stands on the unterminated last line; its absence from the expected messages
    // proves that line was read.
    server.writeConfig("# saved on another system\r\nserverPort = " + std::to_string(port) +
                       "\r\nproviderHostname = host");
    ASSERT_TRUE(server.start(port)) << server.output();
    EXPECT_EQ(server.output(),
              "Option providerId not set\nOption providerUsername not set\n"
              "Option providerPassword not set\nOption providerPingString not set\n");
}

TEST(Startup, TakenPortIsReportedInTheLogAndTheServerKeepsRunning) {
    int port = freeTcpPort();
    PortHolder other(INADDR_LOOPBACK, port);
    ASSERT_TRUE(other.held);
    ServerFixture server;
    server.writeConfig("serverPort=" + std::to_string(port) + "\n");
    server.startNoWait();
    ASSERT_TRUE(server.waitForLog("][Address: 0.0.0.0]Retry in 30 seconds.\n", 10s)) << server.log();
    EXPECT_NE(server.log().find("][Address: 0.0.0.0]Server cannot access the port or IP address.\n"),
              std::string::npos);
    EXPECT_TRUE(server.running());
}

TEST(Startup, JunkConfigurationStartsWithDefaults) {
    int port = freeTcpPort();
    // The fixed seed yields the same junk on every run, so a failure can be repeated.
    std::mt19937 random(11);
    std::string junk = "serverPort = " + std::to_string(port) + "\n";
    for (int i = 0; i < 3000; ++i) {
        std::string line(random() % 120, '\0');
        for (char& c : line) c = static_cast<char>(random() % 256);
        // A stray line feed would split the entry, and its second half would escape the phone
        // check below.
        std::erase(line, '\n');
        junk += (line.rfind("phone", 0) == 0 ? "#" : "") + line + "\n";
    }
    // Three more extremes: a key of 1048576 characters with an empty value, a key without an
    // equals sign, and a number option holding a byte that is no digit.
    junk += std::string(1 << 20, 'k') + "=\nproviderPassword\nproviderVerifyDepth=\xff\n";
    ServerFixture server;
    server.writeConfig(junk);
    ASSERT_TRUE(server.start(port)) << server.errorOutput();
    EXPECT_TRUE(server.waitForOutput("Option providerPingString not set\n", 10s));
    EXPECT_TRUE(server.running());
}

TEST(Startup, MalformedPhoneEntriesDoNotStopTheServer) {
    int port = freeTcpPort();
    ServerFixture server;
    // The entries lack, in turn, everything after the keyword, a valid extension and host, the
    // host alone, and both again but with surplus words.
    server.writeConfig("serverPort = " + std::to_string(port) + "\nphone\nphone \xfe@\nphone 201@\nphone  @ / x y z\n");
    ASSERT_TRUE(server.start(port)) << server.errorOutput();
    EXPECT_TRUE(server.running());
}

TEST(Startup, ExampleConfigurationStarts) {
    int port = freeTcpPort();
    std::string config = exampleConfiguration(port);
    ASSERT_FALSE(config.empty()) << "the example no longer sets serverPort = 26535";
    ServerFixture server;
    server.writeConfig(config);
    std::ifstream rights(TELVINA_SOURCE_DIR "/examples/TelvinaRights.txt");
    std::stringstream rightsText;
    rightsText << rights.rdbuf();
    server.writeFile("TelvinaRights.txt", rightsText.str());
    ASSERT_TRUE(server.start(port)) << server.output();
    // Unknown entries and unset mandatory options are both reported on the console, so empty
    // output means the example has neither.
    EXPECT_EQ(server.output(), "");
}

} // namespace telvina
