// What an administrator meets with the real server binary: its command line and --config, stopping
// it, option problems at start-up and on reload, a serverPort that is no port or is taken, the log
// folder, and phone entries of which some are bad.
#include "../sessions/PortBlocker.h"
#include "ChildProcess.h"
#include "LocalHttpServer.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "TestPki.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <csignal>
#include <ctime>
#include <filesystem>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto reloadWait = 15s; // a watcher pass after a save, with room for a slow build
constexpr auto replyWait = 5s;

// A definition that needs no answer from the phone to be monitored.
const std::string goodDefinition =
    R"({"port": "1", "protocol": "HTTP", "makeCall": {"method": "GET", "resource": "/d?n=$destinationNumber"}})";

// The server binary run with arguments, its standard output collected, its standard error dropped.
st_ProgramRun runWithArguments(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TELVINA_SERVER_BINARY);
    return runProgram(arguments);
}

TEST(CommandLine, HelpAndVersionPrintAndEndOtherArgumentsAreRefused) {
    const st_ProgramRun help = runWithArguments({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("usage: TelvinaServer [--config FILE] [--check | --status]\n"
                                "       TelvinaServer --help | --version\n",
                                0),
              0u)
        << help.output;

    const st_ProgramRun version = runWithArguments({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "TelvinaServer 3.0.3\n");

    for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--bogus"},
                                                  {"-h"},
                                                  {"--help", "more"},
                                                  {"--config"},
                                                  {"--check", "--status"},
                                                  {"--config", "a.txt", "--config", "b.txt"},
                                                  {"--config", "a.txt", "--version"},
                                                  {"--check", "--check"}}) {
        const st_ProgramRun refused = runWithArguments(wrong);
        EXPECT_EQ(refused.status, 2) << testing::PrintToString(wrong);
        EXPECT_EQ(refused.output, "") << testing::PrintToString(wrong);
    }
}

class AdminTrial : public ::testing::Test {
protected:
    std::string config(const std::string& port, const std::string& more = "") const {
        return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(closedPort) +
               "\nproviderProtocol=HTTP\nproviderUsername=u\nproviderPassword=p\nproviderPingString={}\n"
               "serverIpAddress=127.0.0.1\nserverPort=" +
               port + "\n" + more;
    }
    static std::string request(TcpClient& client, const std::string& line) {
        if (!client.send(line + "\r\n")) return "(send failed)";
        return client.readLine(replyWait).value_or("(no reply)");
    }

    ServerFixture server;
    int port = freeTcpPort();
    int closedPort = freeTcpPort();
};

// --config names the file that the server, its reloads and --status read; the relative paths in it
// (definitions, TLS files, the log) are taken from its folder, and the file beside the program is
// not read.
TEST_F(AdminTrial, ConfigFileOptionNamesTheFileAndTheFolderOfItsPaths) {
    const int tlsPort = freeTcpPort(), besidePort = freeTcpPort();
    std::filesystem::create_directories(server.dir() + "etc/pki");
    const TestPki pki(server.dir() + "etc/pki/");
    server.writeFile("etc/defs/desk.json", goodDefinition);
    server.writeConfig("serverPort=" + std::to_string(besidePort) + "\n");
    const std::string options = "serverLogFilePath=../T.log\nserverTlsPort=" + std::to_string(tlsPort) +
                                "\nserverTlsCertificateFile=pki/server.pem\nserverTlsKeyFile=pki/server.key\n"
                                "phone 201@127.0.0.1 defs/desk.json\n";
    server.writeFile("etc/telvina.conf", config(std::to_string(port), options));
    // Relative, so from the working directory: the server folder.
    server.setArguments({"--config", "etc/telvina.conf"});
    ASSERT_TRUE(server.start(port)) << server.output();
    EXPECT_FALSE(TcpClient().connect(besidePort));

    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_EQ(request(client, "STLI"), helloReply);
    EXPECT_EQ(request(client, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    TlsClientOptions tls;
    tls.caFile = pki.caCertificate;
    EXPECT_TRUE(eventually(
        [&] {
            TcpClient secure;
            return secure.connect(tlsPort) && secure.startTls(tls) && request(secure, "STLI") == helloReply;
        },
        replyWait))
        << server.output();
    // etc/../T.log: the daily file in the server folder, where the fixture reads the log.
    EXPECT_TRUE(server.waitForLog("[INCOMING][INFO] MonitorStart 201", replyWait)) << server.output();

    server.writeFile("etc/telvina.conf",
                     config(std::to_string(port), options + "phone 202@127.0.0.1 defs/desk.json\n"));
    EXPECT_TRUE(eventually([&] { return request(client, "MonitorStart 202") == "error_ind SUCCESS MonitorStart\r\n"; },
                           reloadWait))
        << server.log();

    const std::string program = server.dir() + "TelvinaServer";
    const st_ProgramRun status = runProgram({program, "--status", "--config", server.dir() + "etc/telvina.conf"});
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << status.output;
    const st_ProgramRun beside = runProgram({program, "--status"});
    EXPECT_EQ(beside.status, 1) << beside.output;
    EXPECT_NE(beside.output.find("127.0.0.1:" + std::to_string(besidePort)), std::string::npos) << beside.output;
}

TEST_F(AdminTrial, MissingConfigFileEndsWithStatusOneAndItsName) {
    server.writeConfig(config(std::to_string(port)));
    server.setArguments({"--config", "etc/absent.conf"});
    server.startNoWait();
    EXPECT_EQ(server.waitExit(10s), 1);
    EXPECT_EQ(server.output(), "etc/absent.conf does not exist.");
}

TEST_F(AdminTrial, StopSignalsLogAndEndTheServerAtOnce) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        server.writeConfig(config(std::to_string(port)));
        ASSERT_TRUE(server.start(port)) << server.output();
        TcpClient client; // a connected client does not hold the stop up
        ASSERT_TRUE(client.connect(port));
        const size_t stops = countOf(server.log(), "[INFO] Server stopping.");
        ::kill(server.processId(), signal);
        EXPECT_EQ(server.waitExit(5s), 128 + signal); // by the signal, as a service manager expects
        EXPECT_EQ(countOf(server.log(), "[Address: 0.0.0.0][INFO] Server stopping."), stops + 1) << server.log();
        EXPECT_TRUE(client.waitClosed(replyWait));
    }
}

// SIGHUP reloads at once, even a file that has not changed, and says so; the server goes on. A
// file that it may not apply is refused, and the answer to the asking says that too.
TEST_F(AdminTrial, SighupReloadsTheConfigurationAtOnceAndLogsThatItWasAskedFor) {
    // Every reload sets the phone up again.
    server.writeFile("good.json", goodDefinition);
    const std::string phone = "phone 201@127.0.0.1 good.json\n";
    server.writeConfig(config(std::to_string(port), phone));
    ASSERT_TRUE(server.start(port)) << server.output();
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_EQ(request(client, "STLI"), helloReply);
    const std::string setUp = "]Setting phone: 201 ";
    ASSERT_TRUE(server.waitForLog("Server is set up", replyWait)) << server.log();
    ASSERT_EQ(countOf(server.log(), setUp), 1u) << server.log();

    ::kill(server.processId(), SIGHUP);
    EXPECT_TRUE(
        server.waitForLog("[Address: 0.0.0.0][INFO] SIGHUP received: configuration reload asked for.", replyWait))
        << server.log();
    EXPECT_TRUE(server.waitForLog("[INFO] Configuration reloaded as asked.", replyWait)) << server.log();
    EXPECT_EQ(countOf(server.log(), setUp), 2u);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(request(client, "STLI"), helloReply);

    // Refused once when it is saved, and once more when it is asked for.
    server.writeConfig(config(std::to_string(port), "unknownOption=1\n" + phone));
    const std::string refusal = "Configuration not applied: line 10: Unsupported config entry: unknownOption.";
    ASSERT_TRUE(server.waitForLog("[ERROR] " + refusal, reloadWait)) << server.log();
    ::kill(server.processId(), SIGHUP);
    EXPECT_TRUE(server.waitForLog(
        "[WARNING] Configuration not reloaded: TelvinaServer.txt holds errors; the running configuration stays.",
        replyWait))
        << server.log();
    EXPECT_EQ(countOf(server.log(), "[ERROR] " + refusal), 2u);
    EXPECT_EQ(countOf(server.output(), refusal + "\n"), 2u) << server.output();
    EXPECT_EQ(countOf(server.log(), setUp), 2u);
    EXPECT_EQ(request(client, "STLI"), helloReply);
}

// A folder in place of the file: the reason is named once, and the running configuration stays
// until the file is back.
TEST_F(AdminTrial, ConfigurationThatCannotBeReadIsNamedOnceAndTheServerGoesOn) {
    server.writeConfig(config(std::to_string(port)));
    ASSERT_TRUE(server.start(port)) << server.output();
    const std::string file = server.dir() + "TelvinaServer.txt";
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    const std::string message = "TelvinaServer.txt cannot be read: Is a directory; the running configuration stays.";
    ASSERT_TRUE(server.waitForLog("[WARNING] " + message, reloadWait)) << server.log();
    EXPECT_TRUE(server.waitForOutput(message + "\n", replyWait));
    ::kill(server.processId(), SIGHUP); // one more pass over the folder
    ASSERT_TRUE(server.waitForLog("[WARNING] Configuration not reloaded: TelvinaServer.txt cannot be read.", replyWait))
        << server.log();
    EXPECT_EQ(countOf(server.log(), message), 1u);
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_EQ(request(client, "STLI"), helloReply);

    std::filesystem::remove(file);
    server.writeConfig(config(std::to_string(port), "unknownOption=back\n"));
    EXPECT_TRUE(server.waitForOutput("Unsupported config entry: unknownOption", reloadWait)) << server.output();
}

// Lines that the reading passes over are named: an option after the first phone entry, and lines
// that look like phone entries but are none, which set up no phone.
TEST_F(AdminTrial, LinesIgnoredAfterThePhoneEntriesAreNamedOnStandardOutputAndInTheLog) {
    server.writeFile("good.json", goodDefinition);
    server.writeConfig(config(std::to_string(port),
                              "phone 201@127.0.0.1 good.json\nserverAllowedClients=127.0.0.1\n"
                              "Phone 202@127.0.0.1 good.json\nphonebook=1\n"));
    ASSERT_TRUE(server.start(port)) << server.output();
    ASSERT_TRUE(server.waitForLog("Server is set up", replyWait)) << server.log();
    for (const std::string& message :
         {std::string("Option serverAllowedClients on line 11 is ignored: options must come before the first phone "
                      "entry (line 10)"),
          std::string("Line 12 is ignored: it is no phone entry, which starts with \"phone \""),
          std::string("Line 13 is ignored: it is no phone entry, which starts with \"phone \"")}) {
        EXPECT_EQ(countOf(server.output(), message + "\n"), 1u) << server.output();
        EXPECT_EQ(countOf(server.log(), "[Address: 0.0.0.0][WARNING] " + message + "\n"), 1u) << server.log();
    }
    EXPECT_EQ(countOf(server.log(), "]Setting phone: "), 1u) << server.log();
    EXPECT_NE(server.log().find("]Setting phone: 201 \n"), std::string::npos);
}

// At start-up every problem of the options goes to standard output and into the log, those that
// the access options' readers find as well, and the server starts with what it can use.
TEST_F(AdminTrial, OptionProblemsAtStartUpGoToStandardOutputAndTheLog) {
    server.writeConfig(config(std::to_string(port),
                              "serverAllowedClients=127.0.0.1, 10.203.1.0/42\n"
                              "serverClientIdleMinutes=soon\nserverPlainStli=maybe\n"));
    ASSERT_TRUE(server.start(port)) << server.output();
    for (const std::string& message :
         {std::string("Option serverAllowedClients: \"10.203.1.0/42\" is not an address, a range without host bits "
                      "(everyone is written any, never /0) or one of loopback, private, any; ignored."),
          std::string("Option serverClientIdleMinutes is \"soon\", not a number of minutes up to 1000000; idle "
                      "clients stay"),
          std::string("Option serverPlainStli is \"maybe\", neither on nor off; using on")}) {
        EXPECT_EQ(countOf(server.output(), message + "\n"), 1u) << server.output();
        EXPECT_TRUE(server.waitForLog("[Address: 0.0.0.0][WARNING] " + message + "\n", replyWait)) << server.log();
    }
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_EQ(request(client, "STLI"), helloReply);
}

// The provider offers TLS 1.2 at most: a minimum of TLS 1.3 is taken and refuses it. A value that
// names no version is named, and a reload that holds it is not applied: TLS 1.3 stays until the
// file names a version that the provider offers.
TEST_F(AdminTrial, ProviderMinimumTlsVersionTakesTls13AndNamesAnUnknownValue) {
    std::filesystem::create_directory(server.dir() + "pki");
    const TestPki pki(server.dir() + "pki/");
    LocalHttpServer::Options tls = tlsOptions(pki.serverCertificate, pki.serverKey);
    tls.maxProtocolVersion = TLS1_2_VERSION;
    LocalHttpServer provider(tls);
    const auto providerConfig = [&](const std::string& version) {
        return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + provider.portText() +
               "\nproviderProtocol=HTTPS\nproviderSslVerificationFilename=" + pki.caCertificate +
               "\nproviderUsername=u\nproviderPassword=p\nproviderPingString={}\nserverPort=" + std::to_string(port) +
               "\nproviderMinProtocolVersion=" + version + "\n";
    };
    server.writeConfig(providerConfig("TLS1_3_VERSION"));
    ASSERT_TRUE(server.start(port)) << server.output();
    EXPECT_EQ(server.output().find("providerMinProtocolVersion"), std::string::npos) << server.output();
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    const std::string raw = R"({"method":"GET","resource":"/calls"})";
    EXPECT_EQ(request(client, raw), "error_ind ERROR RawCommand\r\n");
    EXPECT_TRUE(server.waitForLog("[ERROR] Handshake failed: error:", replyWait)) << server.log();
    EXPECT_EQ(provider.requestCount(), 0u);

    server.writeConfig(providerConfig("TLS1_4_VERSION"));
    const std::string named =
        "Configuration not applied: line 10: Option providerMinProtocolVersion \"TLS1_4_VERSION\" is not a known "
        "version (TLS1_2_VERSION, TLS1_3_VERSION, 771 or 772).";
    ASSERT_TRUE(server.waitForOutput(named + "\n", reloadWait)) << server.output();
    EXPECT_TRUE(server.waitForLog("[ERROR] " + named + "\n", replyWait)) << server.log();
    EXPECT_EQ(request(client, raw), "error_ind ERROR RawCommand\r\n");
    EXPECT_EQ(provider.requestCount(), 0u);

    server.writeConfig(providerConfig("TLS1_2_VERSION"));
    EXPECT_TRUE(eventually([&] { return request(client, raw) == "error_ind SUCCESS RawCommand\r\n"; }, reloadWait))
        << server.log();
}

// A reload that names no port for serverPort is not applied: the running port and its clients
// stay, and standard output and the log name the value with its line.
TEST_F(AdminTrial, ServerPortThatIsNoPortIsNamedAndTheRunningPortStays) {
    server.writeConfig(config(std::to_string(port)));
    ASSERT_TRUE(server.start(port)) << server.output();
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_EQ(request(client, "STLI"), helloReply);

    for (const char* value : {"27x36", "0", "65536", "-1"}) {
        server.writeConfig(config(value));
        const std::string message = std::string("Configuration not applied: line 9: Option serverPort \"") + value +
                                    "\" is not a port from 1 to 65535.";
        ASSERT_TRUE(server.waitForOutput(message + "\n", reloadWait)) << server.output();
        EXPECT_TRUE(server.waitForLog("[ERROR] " + message, replyWait)) << server.log();
    }
    EXPECT_EQ(request(client, "STLI"), helloReply); // not dropped
    TcpClient later;
    ASSERT_TRUE(later.connect(port));
    EXPECT_EQ(request(later, "STLI"), helloReply);
    EXPECT_EQ(server.log().find("Server restart"), std::string::npos);
    // An empty serverPort leaves a mandatory option unset: the whole file is not applied.
    server.writeConfig(config("", "# empty\n"));
    EXPECT_TRUE(server.waitForLog("[ERROR] Configuration not applied: serverPort not set.", reloadWait))
        << server.log();
    EXPECT_EQ(request(client, "STLI"), helloReply);
}

// At start-up nothing can listen on a serverPort that is no port: the message says so, and the
// server runs on, so that a corrected file takes effect at the next reload.
TEST_F(AdminTrial, ServerPortThatIsNoPortAtStartUpListensOnceCorrected) {
    server.writeConfig(config("27x36"));
    server.startNoWait();
    const std::string message =
        "Option serverPort \"27x36\" is not a port from 1 to 65535; nothing listens until it is corrected.";
    ASSERT_TRUE(server.waitForOutput(message + "\n", replyWait)) << server.output();
    EXPECT_TRUE(server.waitForLog("[WARNING] " + message, replyWait)) << server.log();
    server.writeConfig(config(std::to_string(port)));
    EXPECT_TRUE(eventually([&] { return TcpClient().connect(port); }, reloadWait)) << server.log();
}

TEST_F(AdminTrial, TakenPortIsNamedOnStandardOutputAndACorrectedPortListensSoon) {
    cPortBlocker blocker(port);
    ASSERT_TRUE(blocker.holds());
    server.writeConfig(config(std::to_string(port)));
    server.startNoWait();
    const std::string message = "Server cannot listen on port " + std::to_string(port) +
                                " (another program may use it, or it is no port); retry in 30 seconds.";
    ASSERT_TRUE(server.waitForOutput(message + "\n", replyWait * 2)) << server.output();
    EXPECT_TRUE(server.waitForLog("[ERROR] " + message, replyWait)) << server.log();

    const int freePort = freeTcpPort();
    server.writeConfig(config(std::to_string(freePort)));
    const auto saved = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return TcpClient().connect(freePort); }, reloadWait)) << server.log();
    EXPECT_LT(std::chrono::steady_clock::now() - saved, 25s);
}

std::string today() {
    char text[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d_", &local);
    return text;
}

TEST_F(AdminTrial, RelativeLogPathWithAFolderLiesInTheServerFolder) {
    server.writeConfig(config(std::to_string(port), "serverLogFilePath=logs/day.log\n"));
    ASSERT_TRUE(server.start(port)) << server.output();
    EXPECT_TRUE(eventually([&] { return !server.readFile("logs/" + today() + "day.log").empty(); }, replyWait));
    EXPECT_EQ(server.output().find("could not be created"), std::string::npos) << server.output();
}

TEST_F(AdminTrial, LogFolderThatCannotBeMadeIsNamedWithTheReason) {
    server.writeFile("plain-file", "");
    server.writeConfig(config(std::to_string(port), "serverLogFilePath=plain-file/day.log\n"));
    ASSERT_TRUE(server.start(port)) << server.output();
    const std::string message = "Server log file could not be created: Log folder " + server.dir() +
                                "plain-file could not be created: Not a directory; changing path to "
                                "\"TelvinaServer.log\"";
    EXPECT_NE(server.output().find(message + "\n"), std::string::npos) << server.output();
    EXPECT_TRUE(server.waitForLog("[WARNING] " + message + "\n", replyWait)) << server.log();
    EXPECT_TRUE(server.waitForLog("Server is set up", replyWait));
}

TEST_F(AdminTrial, BadPhoneEntriesCostOnlyTheirOwnPhone) {
    server.writeFile("good.json", goodDefinition);
    server.writeFile("syntax.json", "{\n  \"port\": \"80\"\n  \"protocol\": \"HTTP\"\n}\n");
    server.writeFile("types.json", R"({"port": 80})");
    server.writeConfig(config(std::to_string(port),
                              "phone 303@127.0.0.1 good.json\nphone 304@127.0.0.1 syntax.json\n"
                              "phone 305@127.0.0.1 good.json\nphone 306@127.0.0.1 missing.json\n"
                              "phone 307@127.0.0.1 types.json\nphone 308@127.0.0.1 good.json\n"));
    ASSERT_TRUE(server.start(port)) << server.output();
    ASSERT_TRUE(server.waitForLog("Setting up phones failed", replyWait)) << server.log();
    const std::string log = server.log();
    const std::string dir = server.dir();
    for (const std::string& line :
         {"[ERROR] Phone 304 not set up: " + dir +
              "syntax.json: syntax error at line 3, column 3: Missing ',' or '}' "
              "in object declaration",
          "[ERROR] Phone 306 not set up: " + dir + "missing.json: the file cannot be read: No such file or directory",
          "[ERROR] Phone 307 not set up: " + dir + "types.json: Value of \"port\" is not a string"})
        EXPECT_EQ(countOf(log, line + "\n"), 1u) << line << "\n" << log;
    EXPECT_EQ(countOf(log, "Setting up phones failed"), 1u);

    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    for (const char* good : {"303", "305", "308"})
        EXPECT_EQ(request(client, std::string("MonitorStart ") + good), "error_ind SUCCESS MonitorStart\r\n") << good;
    for (const char* bad : {"304", "306", "307"})
        EXPECT_EQ(request(client, std::string("MonitorStart ") + bad), "error_ind NODEVICE MonitorStart\r\n") << bad;

    // Corrected on reload, the phone joins; the others stay as they were.
    server.writeFile("syntax.json", goodDefinition);
    server.writeConfig(config(std::to_string(port),
                              "phone 303@127.0.0.1 good.json\nphone 304@127.0.0.1 syntax.json\n"
                              "phone 305@127.0.0.1 good.json\nphone 306@127.0.0.1 missing.json\n"));
    EXPECT_TRUE(eventually([&] { return countOf(server.log(), "Setting up phones failed") == 2; }, reloadWait));
    EXPECT_TRUE(eventually([&] { return request(client, "MonitorStart 304") == "error_ind SUCCESS MonitorStart\r\n"; },
                           reloadWait));
    EXPECT_EQ(request(client, "MonitorStart 306"), "error_ind NODEVICE MonitorStart\r\n");
}

} // namespace

} // namespace telvina
