// The daily log as the real server writes it: one layout for every line, whatever the event.
#include "LocalHttpServer.h"
#include "ServerFixture.h"
#include "TcpClient.h"
#include "TestPki.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>

#include <signal.h>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

// True when line has the log's layout: "[YYYY-MM-DD HH:MM:SS,mmm][ProcessID: N][Address: A]"
// before its message, the address holding no ']'.
bool hasLogLayout(const std::string& line) {
    const std::string stamp = "[dddd-dd-dd dd:dd:dd,ddd][ProcessID: ";
    if (line.size() < stamp.size()) return false;
    for (std::size_t i = 0; i < stamp.size(); ++i)
        if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != stamp[i]) return false;
    const std::size_t idEnd = line.find_first_not_of("0123456789", stamp.size());
    const std::string addressField = "][Address: ";
    if (idEnd == stamp.size() || idEnd == std::string::npos || line.compare(idEnd, addressField.size(), addressField))
        return false;
    return line.find(']', idEnd + addressField.size()) != std::string::npos;
}

// A provider whose certificate comes from an authority that the server does not trust: the
// start-up ping fails in the handshake, and the TLS library has its reasons queued.
TEST(ServerLog, EveryLineHasTheOneLayoutAndAFailedHandshakeIsOneLineWithTheLibrarysReason) {
    ServerFixture server;
    std::filesystem::create_directory(server.dir() + "pki");
    const TestPki pki(server.dir() + "pki/");
    LocalHttpServer provider(tlsOptions(pki.untrustedServerCertificate, pki.untrustedServerKey));
    const int port = freeTcpPort();
    server.writeConfig("providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + provider.portText() +
                       "\nproviderProtocol=HTTPS\nproviderSslVerificationFilename=" + pki.caCertificate +
                       "\nproviderUsername=u\nproviderPassword=p\n"
                       "providerPingString={\"method\":\"GET\",\"resource\":\"/ping\"}\nserverPort=" +
                       std::to_string(port) + "\n");
    ASSERT_TRUE(server.start(port)) << server.output();
    ASSERT_TRUE(server.waitForLog("][Address: 127.0.0.1]not ok\n", 10s)) << server.log();
    // A line written early in its second, where milliseconds below 100 show how they are written.
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    const auto millisecond = [] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
    };
    ASSERT_TRUE(eventually([&] { return millisecond() < 30; }, 2s));
    ASSERT_TRUE(client.send("Early\r\n"));
    ASSERT_TRUE(server.waitForLog("[INCOMING][INFO] Early", 5s));
    server.stop();

    std::istringstream lines(server.log());
    size_t failures = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(hasLogLayout(line)) << line;
        if (line.find("certificate verify failed") == std::string::npos) continue;
        ++failures;
        EXPECT_NE(line.find("[Address: 127.0.0.1]"), std::string::npos) << line;
        EXPECT_NE(line.find("[ERROR] Handshake failed: error:0A000086:SSL routines::certificate verify failed"),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(failures, 1u) << server.log();
}

// Lines of a reload name the listener's address, as those of the start-up do, never an empty one.
TEST(ServerLog, ReloadedPhoneSetUpNamesTheListenersAddress) {
    ServerFixture server;
    const int port = freeTcpPort();
    server.writeConfig(
        "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=9\nproviderProtocol=HTTP\n"
        "providerUsername=u\nproviderPassword=p\nproviderPingString=/ping\nserverPort=" +
        std::to_string(port) + "\nphone 206 phonesim.json\n");
    ASSERT_TRUE(server.start(port)) << server.output();
    ASSERT_TRUE(server.waitForLog("Setting up phones failed", 10s)) << server.log();
    ASSERT_EQ(::kill(server.processId(), SIGHUP), 0);
    ASSERT_TRUE(server.waitForLog("[INFO] Configuration reloaded as asked.", 10s)) << server.log();
    EXPECT_EQ(server.log().find("[Address: ]"), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("[Address: 0.0.0.0][ERROR] Phone 206 not set up"), std::string::npos);
}

// The message of a line in the log's layout: what follows "[Address: A]".
std::string messageOf(const std::string& line) {
    const std::size_t address = line.find("][Address: ");
    const std::size_t end = address == std::string::npos ? address : line.find(']', address + 2);
    return end == std::string::npos ? line : line.substr(end + 1);
}

// An STLI session with an unknown command (info), then a report without its values (a warning).
void causeInfoAndWarningLines(int port) {
    TcpClient stli;
    ASSERT_TRUE(stli.connect(port));
    ASSERT_TRUE(stli.send("Hello\r\n"));
    ASSERT_EQ(stli.readLine(5s), "error_ind ERROR UnknownCommand\r\n");
    stli.close();
    TcpClient report;
    ASSERT_TRUE(report.connect(port));
    ASSERT_TRUE(report.send("GET /?extension=201&action=onHoldCall HTTP/1.1\r\n\r\n"));
    EXPECT_NE(report.readUntilClosed(5s), "");
}

// At warning, whatever the server does (start-up, the provider's ping, sessions, a report), the log
// gets warnings and errors only; a reload to debug brings every other line back.
TEST(ServerLog, AtWarningOnlyWarningsAndErrorsAreWrittenAndAReloadToDebugBringsEveryLine) {
    ServerFixture server;
    LocalHttpServer provider; // answers the ping, so that it is no failure
    const int port = freeTcpPort();
    const auto config = [&](const std::string& level) {
        return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + provider.portText() +
               "\nproviderProtocol=HTTP\nproviderUsername=u\nproviderPassword=p\n"
               "providerPingString={\"method\":\"GET\",\"resource\":\"/ping\"}\nserverLogLevel=" +
               level + "\nserverPort=" + std::to_string(port) + "\n";
    };
    server.writeConfig(config("warning"));
    ASSERT_TRUE(server.start(port)) << server.output();
    ASSERT_NO_FATAL_FAILURE(causeInfoAndWarningLines(port));
    ASSERT_TRUE(server.waitForLog("[WARNING] Notification without one of extension", 5s)) << server.log();
    EXPECT_EQ(provider.requestCount(), 1u) << "the ping was sent";
    std::istringstream lines(server.log());
    for (std::string line; std::getline(lines, line);) {
        const std::string message = messageOf(line);
        EXPECT_TRUE(message.starts_with("[WARNING] ") || message.starts_with("[ERROR] ") ||
                    message.starts_with("[INCOMING][WARNING] "))
            << line;
    }
    EXPECT_NE(server.log().find("[WARNING] Phone list is empty."), std::string::npos) << server.log();

    server.writeConfig(config("debug"));
    ASSERT_EQ(::kill(server.processId(), SIGHUP), 0);
    ASSERT_TRUE(server.waitForLog("[Address: 0.0.0.0][INFO] serverLogLevel changed from warning to debug.", 10s))
        << server.log();
    ASSERT_NO_FATAL_FAILURE(causeInfoAndWarningLines(port));
    for (const char* written : {"[DEBUG] New thread created.", "[INCOMING][INFO] Hello", "[DEBUG] Communication ended.",
                                "[INFO] Configuration reloaded as asked."})
        EXPECT_TRUE(server.waitForLog(written, 5s)) << written << "\n" << server.log();
}

} // namespace

} // namespace telvina
