// `--config FILE` with the real binary: the server, its reloads and --status read the file named,
// the relative paths in it (definitions, TLS files, the log) are taken from that file's folder,
// and the file beside the program is not read.
#include "ChildProcess.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "TestPki.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto reloadWait = 15s; // a watcher pass after a save, with room for a slow build
constexpr auto replyWait = 5s;

// A definition that needs no answer from the phone to be monitored.
const std::string definition =
    R"({"port": "1", "protocol": "HTTP", "makeCall": {"method": "GET", "resource": "/d?n=$destinationNumber"}})";

std::string request(TcpClient& client, const std::string& line) {
    if (!client.send(line + "\r\n")) return "(send failed)";
    return client.readLine(replyWait).value_or("(no reply)");
}

TEST(ConfigFile, ServerReloadAndStatusReadTheNamedFileAndItsFolder) {
    ServerFixture server;
    const int port = freeTcpPort(), tlsPort = freeTcpPort(), besidePort = freeTcpPort();
    std::filesystem::create_directories(server.dir() + "etc/pki");
    const TestPki pki(server.dir() + "etc/pki/");
    server.writeFile("etc/defs/desk.json", definition);
    server.writeConfig("serverPort=" + std::to_string(besidePort) + "\n"); // beside the program: not read
    const auto configText = [&](const std::string& phones) {
        return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
               "\nproviderProtocol=HTTP\nproviderUsername=u\nproviderPassword=p\nproviderPingString={}\n"
               "serverIpAddress=127.0.0.1\nserverPort=" +
               std::to_string(port) + "\nserverLogFilePath=../T.log\nserverTlsPort=" + std::to_string(tlsPort) +
               "\nserverTlsCertificateFile=pki/server.pem\nserverTlsKeyFile=pki/server.key\n" + phones;
    };
    const std::string firstPhone = "phone 201@127.0.0.1 defs/desk.json\n";
    server.writeFile("etc/telvina.conf", configText(firstPhone));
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

    server.writeFile("etc/telvina.conf", configText(firstPhone + "phone 202@127.0.0.1 defs/desk.json\n"));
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

TEST(ConfigFile, MissingNamedFileEndsWithStatusOneAndItsName) {
    ServerFixture server;
    server.writeConfig("serverPort=" + std::to_string(freeTcpPort()) + "\n");
    server.setArguments({"--config", "etc/absent.conf"});
    server.startNoWait();
    EXPECT_EQ(server.waitExit(10s), 1);
    EXPECT_EQ(server.output(), "etc/absent.conf does not exist.");
}

} // namespace
