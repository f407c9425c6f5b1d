// Configuration changes while the real server runs: the watcher reads the file every 5 seconds,
// so each test waits for real passes. The provider is a loopback HTTP fake, the phones are either
// loopback fakes or the desk-phone simulator.
#include "../sessions/PortBlocker.h"
#include "LocalHttpServer.h"
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "TestPki.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

// Long enough for a watcher pass after a save, with room for a slow (sanitizer) build.
constexpr auto reloadWait = 15s;
// More than one poll interval: a save that would reload has been seen by then.
constexpr auto onePass = 6500ms;
constexpr auto replyWait = 5s;
const std::string& hello = telvina::test::helloReply;
const std::string rawCommand = R"({"method":"GET","resource":"/calls"})";
// Every parse of the configuration says this once, as the files here name no ping command.
const std::string parseMessage = "Option providerPingString not set\n";

// A phone definition whose makeCall goes to resource; no auto-configuration, no confirmation awaited.
std::string fakePhoneDefinition(int port, const std::string& resource) {
    return R"({"port": ")" + std::to_string(port) + R"(", "protocol": "HTTP",
               "makeCall": {"method": "GET", "resource": ")" +
           resource + R"("}})";
}

class ReloadServer : public ::testing::Test {
protected:
    void SetUp() override {
        provider.setHandler([](const RecordedRequest& request) {
            if (request.target() != "/restapi/oauth/token") return LocalHttpServer::defaultResponse;
            return LocalHttpServer::response(200, "OK", R"({"access_token":"access-token-1","expires_in":3600})");
        });
    }
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
        for (const char* report : {"runtime error", "Sanitizer"})
            EXPECT_EQ(server.errorOutput().find(report), std::string::npos) << server.errorOutput();
    }

    std::string configText() const {
        std::string text = "providerId=" + providerId +
                           "\nproviderHostname=127.0.0.1\nproviderPort=" + provider.portText() +
                           "\nproviderProtocol=HTTP\nproviderClientId=id\n"
                           "providerClientSecret=secret\nproviderUsername=user\nproviderPassword=" +
                           password + "\nserverIpAddress=" + serverIpAddress +
                           "\nserverPort=" + std::to_string(serverPort) + "\n" + extraOptions;
        for (const std::string& comment : comments) text += "# " + comment + "\n";
        for (const std::string& phone : phones) text += phone + "\n";
        return text;
    }
    // Replaces a file of the server folder in one step, so that no pass reads it half written.
    void replaceFile(const std::string& name, const std::string& text) {
        server.writeFile(name + ".new", text);
        std::filesystem::rename(server.dir() + name + ".new", server.dir() + name);
    }
    void save() { replaceFile("TelvinaServer.txt", configText()); }
    void start() {
        save();
        ASSERT_TRUE(server.start(serverPort)) << server.output() << server.errorOutput();
    }

    size_t parses() const { return countOf(server.output(), parseMessage); }
    bool waitForParses(size_t count) {
        return eventually([&] { return parses() >= count; }, reloadWait);
    }

    std::unique_ptr<TcpClient> greetedClient(int port) {
        auto client = std::make_unique<TcpClient>();
        EXPECT_TRUE(client->connect(port));
        EXPECT_EQ(request(*client, "STLI"), hello);
        return client;
    }
    static std::string request(TcpClient& client, const std::string& line) {
        if (!client.send(line + "\r\n")) return "(send failed)";
        return client.readLine(replyWait).value_or("(no reply)");
    }
    // The requests the fake provider got after the first skip ones.
    std::vector<RecordedRequest> providerRequestsAfter(size_t skip) const {
        const std::vector<RecordedRequest> all = provider.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
    }

    ServerFixture server;
    LocalHttpServer provider;
    std::string providerId = "custom";
    std::string password = "old-password";
    std::string serverIpAddress = "127.0.0.1";
    int serverPort = freeTcpPort();
    std::vector<std::string> comments;
    std::vector<std::string> phones;
    std::string extraOptions; // option lines after serverPort
};

// Every dated log file in folder, concatenated.
std::string logsIn(const std::string& folder) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

TEST_F(ReloadServer, UnchangedSaveIsIgnoredAndACommentReloadsEverythingWithoutDisconnecting) {
    const int closedPort = freeTcpPort();
    server.writeFile("fake.json", fakePhoneDefinition(closedPort, "/dial?to=$destinationNumber"));
    phones = {"phone 201@127.0.0.1 fake.json"};
    start();
    auto client = greetedClient(serverPort);
    ASSERT_EQ(parses(), 1u);

    save();
    std::this_thread::sleep_for(onePass);
    EXPECT_EQ(parses(), 1u);
    EXPECT_EQ(countOf(server.log(), "Setting phone: 201 "), 1u);

    comments = {"a comment"};
    save();
    EXPECT_TRUE(waitForParses(2)) << server.output();
    EXPECT_TRUE(eventually([&] { return countOf(server.log(), "Setting phone: 201 ") == 2; }, reloadWait))
        << server.log();
    EXPECT_EQ(request(*client, "STLI"), hello);
    EXPECT_EQ(server.log().find("Server restart"), std::string::npos);
}

TEST_F(ReloadServer, NewServerPortDisconnectsEveryClientAndMovesTheListener) {
    // Phones would reach this server under an address of no machine here; the restart must not
    // depend on it.
    serverIpAddress = "192.0.2.1";
    start();
    auto first = greetedClient(serverPort);
    auto second = greetedClient(serverPort);
    const int oldPort = serverPort;
    serverPort = freeTcpPort();

    save();

    EXPECT_TRUE(first->waitClosed(reloadWait));
    EXPECT_TRUE(second->waitClosed(replyWait));
    EXPECT_TRUE(eventually([&] { return TcpClient().connect(serverPort); }, reloadWait)) << server.log();
    EXPECT_TRUE(server.waitForLog("Server restart", replyWait));
    // The new port listens before the old one closes.
    EXPECT_TRUE(eventually([&] { return !TcpClient().connect(oldPort); }, replyWait));
    EXPECT_EQ(request(*greetedClient(serverPort), rawCommand), "error_ind SUCCESS RawCommand\r\n");
}

// Another program holds the new port: the running port and its clients stay, standard output and
// the log say so, and a later reload that still names the port moves there once it is free.
TEST_F(ReloadServer, NewServerPortThatIsTakenKeepsTheRunningPortAndItsClients) {
    start();
    auto client = greetedClient(serverPort);
    const int oldPort = serverPort;
    serverPort = freeTcpPort();
    auto blocker = std::make_unique<cPortBlocker>(serverPort);
    ASSERT_TRUE(blocker->holds());

    save();

    const std::string message = "Server cannot listen on port " + std::to_string(serverPort) +
                                " (Address already in use); it keeps listening on port " + std::to_string(oldPort) +
                                " and keeps its clients.";
    ASSERT_TRUE(server.waitForOutput(message + "\n", reloadWait)) << server.output();
    EXPECT_TRUE(server.waitForLog("[ERROR] " + message, replyWait)) << server.log();
    EXPECT_EQ(request(*client, rawCommand), "error_ind SUCCESS RawCommand\r\n");
    EXPECT_EQ(request(*greetedClient(oldPort), rawCommand), "error_ind SUCCESS RawCommand\r\n");
    EXPECT_EQ(server.log().find("Server restart"), std::string::npos);

    blocker.reset();
    comments.push_back("the other program has gone");
    save();
    EXPECT_TRUE(client->waitClosed(reloadWait));
    EXPECT_TRUE(eventually([&] { return TcpClient().connect(serverPort); }, reloadWait)) << server.log();
    EXPECT_TRUE(eventually([&] { return !TcpClient().connect(oldPort); }, replyWait));
}

TEST_F(ReloadServer, NewProviderIdDisconnectsEveryClientAndLaterCommandsUseTheNewKind) {
    start();
    auto client = greetedClient(serverPort);
    ASSERT_EQ(request(*client, rawCommand), "error_ind SUCCESS RawCommand\r\n");
    ASSERT_EQ(provider.requestCount(), 1u);
    EXPECT_EQ(provider.requests()[0].header("Authorization").rfind("Basic ", 0), 0u);

    providerId = "RingCentral";
    save();

    EXPECT_TRUE(client->waitClosed(reloadWait));
    EXPECT_EQ(request(*greetedClient(serverPort), rawCommand), "error_ind SUCCESS RawCommand\r\n");
    // The new kind logs in first; it is not pinged.
    const auto requests = providerRequestsAfter(1);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target(), "/restapi/oauth/token");
    EXPECT_EQ(requests[1].target(), "/calls");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer access-token-1");
    EXPECT_EQ(countOf(server.log(), "Ping provider"), 1u);
}

TEST_F(ReloadServer, NewProviderPasswordKeepsClientsAndMakesTheProviderLogInAgain) {
    providerId = "RingCentral";
    start();
    auto client = greetedClient(serverPort);
    ASSERT_EQ(request(*client, rawCommand), "error_ind SUCCESS RawCommand\r\n");
    ASSERT_EQ(provider.requestCount(), 2u);
    EXPECT_NE(provider.requests()[0].body.find("password=old-password"), std::string::npos);

    password = "new-password";
    save();
    ASSERT_TRUE(waitForParses(2));

    // The parse message comes out before the new settings are applied, so the first commands may
    // still go with the old token; the one after the change logs in again, on the same connection.
    const std::string success = "error_ind SUCCESS RawCommand\r\n";
    const auto isLogin = [](const RecordedRequest& r) { return r.target() == "/restapi/oauth/token"; };
    std::string reply;
    ASSERT_TRUE(eventually(
        [&] {
            reply = request(*client, rawCommand);
            const auto requests = providerRequestsAfter(2);
            return reply != success || (requests.size() >= 2 && isLogin(requests[requests.size() - 2]));
        },
        reloadWait))
        << server.log();
    ASSERT_EQ(reply, success);
    const auto requests = providerRequestsAfter(2);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), isLogin), 1);
    EXPECT_NE(requests[requests.size() - 2].body.find("password=new-password"), std::string::npos);
    EXPECT_EQ(requests.back().target(), "/calls");
}

// A reload whose allow-list holds a bad range changes nothing: the clients, the allow-list, the
// phones and the provider's login all stay as they were. Corrected, the same file applies whole.
TEST_F(ReloadServer, ABadAllowListEntryKeepsTheWholeRunningConfiguration) {
    providerId = "RingCentral";
    server.writeFile("fake.json", fakePhoneDefinition(freeTcpPort(), "/dial?to=$destinationNumber"));
    phones = {"phone 201@127.0.0.1 fake.json"};
    extraOptions = "serverAllowedClients=127.0.0.1\n";
    start();
    auto client = greetedClient(serverPort);
    const std::string success = "error_ind SUCCESS RawCommand\r\n";
    ASSERT_EQ(request(*client, rawCommand), success);
    ASSERT_EQ(provider.requestCount(), 2u); // the login and the command
    const auto greetedFrom = [&](const std::string& source) {
        TcpClient other;
        return other.connect(serverPort, source) && other.send("STLI\r\n") && other.readLine(replyWait) == hello;
    };
    ASSERT_FALSE(greetedFrom("127.0.0.2"));

    // The bad range comes with changes that a reload would otherwise apply at once.
    extraOptions = "serverAllowedClients=127.0.0.0/8, 10.203.1.0/42\n";
    password = "new-password";
    phones.push_back("phone 202@127.0.0.1 fake.json");
    save();
    const std::string refusal =
        "Configuration not applied: line 11: Option serverAllowedClients: \"10.203.1.0/42\" is not an address, a "
        "range without host bits (everyone is written any, never /0) or one of loopback, private, any.";
    ASSERT_TRUE(server.waitForLog("[Address: 0.0.0.0][ERROR] " + refusal + "\n", reloadWait)) << server.log();
    EXPECT_TRUE(server.waitForOutput(refusal + "\n", replyWait)) << server.output();
    EXPECT_EQ(request(*client, "STLI"), hello);
    EXPECT_FALSE(greetedFrom("127.0.0.2"));
    EXPECT_EQ(request(*client, "MonitorStart 202"), "error_ind NODEVICE MonitorStart\r\n");
    EXPECT_EQ(request(*client, rawCommand), success);
    EXPECT_EQ(provider.requestCount(), 3u);                     // with the token it had: no login with the new password
    EXPECT_EQ(countOf(server.log(), "]Setting phone: 20"), 1u); // 201 at start-up only
    EXPECT_EQ(parses(), 1u);                                    // a refused file says nothing more than its refusal

    extraOptions = "serverAllowedClients=127.0.0.0/8\n";
    save();
    EXPECT_TRUE(eventually([&] { return greetedFrom("127.0.0.2"); }, reloadWait)) << server.log();
    EXPECT_EQ(request(*client, "MonitorStart 202"), "error_ind SUCCESS MonitorStart\r\n");
    EXPECT_EQ(request(*client, "STLI"), hello);
    EXPECT_EQ(countOf(server.log(), "Configuration not applied"), 1u);
}

TEST_F(ReloadServer, RemovedPhoneStaysAndNewPhoneCanBeMonitoredAtOnce) {
    server.writeFile("fake.json", fakePhoneDefinition(freeTcpPort(), "/dial?to=$destinationNumber"));
    phones = {"phone 201@127.0.0.1 fake.json"};
    start();
    auto client = greetedClient(serverPort);
    ASSERT_EQ(request(*client, "MonitorStart 202"), "error_ind NODEVICE MonitorStart\r\n");

    phones = {"phone 202@127.0.0.1 fake.json"};
    save();
    ASSERT_TRUE(server.waitForLog("Setting phone: 202 ", reloadWait));

    EXPECT_TRUE(eventually([&] { return request(*client, "MonitorStart 202") == "error_ind SUCCESS MonitorStart\r\n"; },
                           replyWait));
    EXPECT_EQ(request(*client, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
}

TEST_F(ReloadServer, ChangedDefinitionFileAloneChangesNothingUntilTheConfigurationChanges) {
    LocalHttpServer phone;
    replaceFile("fake.json", fakePhoneDefinition(phone.port(), "/old?to=$destinationNumber"));
    phones = {"phone 201@127.0.0.1 fake.json"};
    start();
    auto client = greetedClient(serverPort);
    ASSERT_EQ(request(*client, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    // No confirmation is awaited, so each MakeCall reaches the phone and returns at once.
    const auto lastDialled = [&] {
        request(*client, "MakeCall 201 555");
        const auto requests = phone.requests();
        return requests.empty() ? std::string() : requests.back().target();
    };
    ASSERT_EQ(lastDialled(), "/old?to=555");

    replaceFile("fake.json", fakePhoneDefinition(phone.port(), "/new?to=$destinationNumber"));
    std::this_thread::sleep_for(onePass);
    EXPECT_EQ(lastDialled(), "/old?to=555");

    comments = {"definition changed"};
    save();
    EXPECT_TRUE(eventually([&] { return lastDialled() == "/new?to=555"; }, reloadWait)) << server.log();
}

TEST_F(ReloadServer, DeletedConfigurationFileChangesNothing) {
    server.writeFile("fake.json", fakePhoneDefinition(freeTcpPort(), "/dial?to=$destinationNumber"));
    phones = {"phone 201@127.0.0.1 fake.json"};
    start();
    auto client = greetedClient(serverPort);

    std::filesystem::remove(server.dir() + "TelvinaServer.txt");
    std::this_thread::sleep_for(onePass);
    EXPECT_EQ(request(*client, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    EXPECT_EQ(request(*client, rawCommand), "error_ind SUCCESS RawCommand\r\n");

    // The watcher still knows the old lines: the same text again is no change.
    save();
    std::this_thread::sleep_for(onePass);
    EXPECT_EQ(parses(), 1u);
    EXPECT_EQ(countOf(server.log(), "Setting phone: 201 "), 1u);
    EXPECT_EQ(request(*client, "STLI"), hello);
}

// Two clients monitor the simulator's extension; one of them dials, the simulator rings, a third
// client sends raw commands, while reloads replace the phone's settings and the provider's
// password. Every event reaches both monitoring clients.
TEST_F(ReloadServer, ReloadWhileClientsMonitorDialAndReceiveEventsLosesNothing) {
    PhoneSim simulator({"--extension", "201"});
    ASSERT_NE(simulator.port(), 0);
    int makeCallTimeout = 3;
    replaceFile("sim.json", simulatorDefinition(simulator.port(), makeCallTimeout));
    phones = {"phone 201@127.0.0.1 sim.json"};
    start();
    auto dialler = greetedClient(serverPort);
    auto listener = greetedClient(serverPort);
    auto raw = greetedClient(serverPort);
    ASSERT_EQ(request(*dialler, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
    ASSERT_EQ(request(*listener, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");

    const std::string ringEvent = "Delivered 201 newCall 201 5551 201 \"\"\r\n";
    const std::string dialEvent = "Delivered 201 newCall 777 201 777 \"\"\r\n";
    std::string diallerLines;
    size_t rounds = 0;
    // Two reloads are seen within two watcher passes each, however fast the rounds go.
    const auto deadline = std::chrono::steady_clock::now() + 2 * reloadWait;
    // One save per reload: a file saved again within a second is not taken until it stays the same.
    size_t savedAfter = 0; // the parses seen at the last save
    for (size_t reloads = 0; reloads < 2;) {
        if (parses() == reloads + 1 && savedAfter != parses()) {
            savedAfter = parses();
            // Each save changes the phone's settings and a provider credential.
            ++makeCallTimeout;
            replaceFile("sim.json", simulatorDefinition(simulator.port(), makeCallTimeout));
            password = "password-" + std::to_string(makeCallTimeout);
            save();
        }
        simulator.command("ring 5551");
        ASSERT_TRUE(dialler->send("MakeCall 201 777\r\n"));
        const std::string dialled = "error_ind SUCCESS MakeCall\r\n";
        for (std::optional<std::string> line; (line = dialler->readLine(replyWait)) != dialled;) {
            ASSERT_TRUE(line.has_value() && line->rfind("Delivered ", 0) == 0) << line.value_or("(none)");
            diallerLines += *line;
        }
        ASSERT_EQ(request(*raw, rawCommand), "error_ind SUCCESS RawCommand\r\n");
        ++rounds;
        reloads = parses() - 1;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no reload seen after " << rounds << " rounds";
    }

    // A connection's lines arrive in order, so after BYE's reply nothing is outstanding; a ring's
    // report may still be on its way, so wait for the last one first.
    EXPECT_TRUE(eventually(
        [&] {
            return countOf(server.log(), ringEvent.substr(0, ringEvent.size() - 2) + " sent to client(s).") == rounds;
        },
        replyWait));
    diallerLines += dialler->send("BYE\r\n") ? dialler->readUntilClosed(replyWait) : "";
    const std::string listenerLines = listener->send("BYE\r\n") ? listener->readUntilClosed(replyWait) : "";
    for (const std::string& lines : {diallerLines, listenerLines}) {
        EXPECT_EQ(countOf(lines, ringEvent), rounds);
        EXPECT_EQ(countOf(lines, dialEvent), rounds);
    }
    EXPECT_EQ(server.log().find("Setting up phones failed"), std::string::npos);
}

} // namespace

// The log is kept open between lines; a new serverLogFilePath takes the lines from the reload on,
// and the old file gets none of them.
TEST_F(ReloadServer, NewLogFilePathTakesTheLinesFromTheReloadOn) {
    start();
    auto client = greetedClient(serverPort);
    ASSERT_TRUE(server.waitForLog("[INCOMING][INFO] STLI", replyWait));
    std::filesystem::create_directory(server.dir() + "moved");
    extraOptions = "serverLogFilePath=" + server.dir() + "moved/other.log\n";
    save();
    ASSERT_TRUE(waitForParses(2)) << server.output();
    // The reload takes the new path after the parse; the lines until then still go to the old file.
    ASSERT_TRUE(eventually(
        [&] {
            request(*client, "Moved");
            return logsIn(server.dir() + "moved").find("[INCOMING][INFO] Moved") != std::string::npos;
        },
        reloadWait))
        << server.log();
    request(*client, "After");
    EXPECT_TRUE(eventually([&] {
        return logsIn(server.dir() + "moved").find("[INCOMING][INFO] After") != std::string::npos;
    })) << logsIn(server.dir() + "moved");
    EXPECT_EQ(server.log().find("[INCOMING][INFO] After"), std::string::npos);
}

// A provider of a new kind shares the server's log writer: a later serverLogFilePath moves the
// lines of the sessions (and of everything else) all the same.
TEST_F(ReloadServer, NewLogFilePathAfterANewProviderKindStillTakesEveryLine) {
    start();
    providerId = "RingCentral";
    save();
    ASSERT_TRUE(waitForParses(2)) << server.output();
    std::filesystem::create_directory(server.dir() + "moved");
    extraOptions = "serverLogFilePath=" + server.dir() + "moved/other.log\n";
    save();
    ASSERT_TRUE(waitForParses(3)) << server.output();
    ASSERT_TRUE(eventually(
        [&] {
            request(*greetedClient(serverPort), "Moved");
            return logsIn(server.dir() + "moved").find("[INCOMING][INFO] Moved") != std::string::npos;
        },
        reloadWait))
        << server.log();
    auto client = greetedClient(serverPort);
    request(*client, "After");
    EXPECT_TRUE(eventually([&] {
        return logsIn(server.dir() + "moved").find("[INCOMING][INFO] After") != std::string::npos;
    })) << logsIn(server.dir() + "moved");
    EXPECT_EQ(server.log().find("[INCOMING][INFO] After"), std::string::npos);
}

// A file that is saved again and again is taken only once it has stayed the same for a second:
// what a pass reads while an editor or a full disk leaves the file half written is never applied.
TEST_F(ReloadServer, AFileThatKeepsChangingIsTakenOnlyOnceItStaysTheSame) {
    start();
    std::atomic<bool> writing{true};
    std::thread editor([&] {
        for (int save = 0; writing; ++save) {
            comments = {"save " + std::to_string(save)};
            server.writeConfig(configText()); // in place, as an editor that truncates and writes
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(onePass + 1s); // more than one pass while the file keeps changing
    writing = false;
    editor.join();
    EXPECT_EQ(parses(), 1u) << server.output();
    EXPECT_TRUE(waitForParses(2)) << server.output();
    EXPECT_EQ(parses(), 2u);
}

// Once the log had a path of its own, a file without serverLogFilePath is applied and the log goes
// back to its default file beside the program.
TEST_F(ReloadServer, RemovingTheLogFilePathGoesBackToTheDefaultPath) {
    std::filesystem::create_directory(server.dir() + "moved");
    extraOptions = "serverLogFilePath=" + server.dir() + "moved/other.log\n";
    start();
    auto client = greetedClient(serverPort);
    ASSERT_TRUE(eventually([&] {
        return logsIn(server.dir() + "moved").find("[INCOMING][INFO] STLI") != std::string::npos;
    })) << logsIn(server.dir() + "moved");
    ASSERT_EQ(server.log().find("[INCOMING][INFO] STLI"), std::string::npos);

    extraOptions.clear();
    password = "new-password";
    save();
    ASSERT_TRUE(waitForParses(2)) << server.output();
    EXPECT_TRUE(eventually(
        [&] {
            request(*client, "Back");
            return server.log().find("[INCOMING][INFO] Back") != std::string::npos;
        },
        reloadWait))
        << logsIn(server.dir() + "moved");
    EXPECT_EQ(logsIn(server.dir() + "moved").find("Configuration not applied"), std::string::npos)
        << logsIn(server.dir() + "moved");
}

// A secure set-up whose file is cut short on a save (an editor saving in place, a full disk): the
// lines that held the client authority, serverPlainStli=off and the allow-list are lost, every
// mandatory option is still there. The reload keeps all three and names each.
class CutShortSecureFile : public ReloadServer {
protected:
    CutShortSecureFile() {
        std::filesystem::create_directory(server.dir() + "pki");
        pki = std::make_unique<TestPki>(server.dir() + "pki/");
    }
    // The sixteen lines of the secure file.
    std::vector<std::string> secureLines(const std::string& plainStli = "off") const {
        return {"providerId=custom",
                "providerHostname=127.0.0.1",
                "providerPort=" + provider.portText(),
                "providerProtocol=HTTP",
                "providerUsername=user",
                "providerPassword=old-password",
                "providerPingString={}",
                "serverIpAddress=127.0.0.1",
                "serverPort=" + std::to_string(serverPort),
                "serverTlsPort=" + std::to_string(tlsPort),
                "serverTlsCertificateFile=" + pki->serverCertificate,
                "serverTlsKeyFile=" + pki->serverKey,
                "serverTlsClientCAFile=" + pki->caCertificate,
                "serverPlainStli=" + plainStli,
                "serverAllowedClients=127.0.0.1",
                "serverMaxClientsPerAddress=64"};
    }
    static std::string textOf(const std::vector<std::string>& lines, size_t count) {
        std::string text;
        for (size_t line = 0; line < count; ++line) text += lines[line] + "\n";
        return text;
    }
    TlsClientOptions clientOptions(bool withCertificate) const {
        TlsClientOptions options;
        options.caFile = pki->caCertificate;
        if (withCertificate) {
            options.certificateFile = pki->clientCertificate;
            options.keyFile = pki->clientKey;
        }
        return options;
    }
    // True when a TLS client from source, with or without its certificate, gets the hello.
    bool greetedOverTls(bool withCertificate, const std::string& source = "127.0.0.1") const {
        TcpClient client;
        return client.connect(tlsPort, source) && client.startTls(clientOptions(withCertificate)) &&
               client.send("STLI\r\n") && client.readLine(replyWait) == hello;
    }
    // True when an STLI client on the plain port gets the hello.
    bool greetedOnThePlainPort() const {
        TcpClient client;
        return client.connect(serverPort) && client.send("STLI\r\n") && client.readLine(replyWait) == hello;
    }
    void expectSecure() const {
        EXPECT_TRUE(greetedOverTls(true)) << "the one client that is let in";
        EXPECT_FALSE(greetedOverTls(false)) << "a TLS client without certificate";
        EXPECT_FALSE(greetedOnThePlainPort()) << "plain STLI";
        EXPECT_FALSE(greetedOverTls(true, "127.0.0.2")) << "an address outside the allow-list";
    }

    std::unique_ptr<TestPki> pki;
    int tlsPort = freeTcpPort();
};

TEST_F(CutShortSecureFile, KeepsEverySecurityOptionItLostAndNamesEach) {
    const std::vector<std::string> secure = secureLines();
    replaceFile("TelvinaServer.txt", textOf(secure, secure.size()));
    ASSERT_TRUE(server.start(serverPort)) << server.output();
    ASSERT_TRUE(eventually([&] { return greetedOverTls(true); }, replyWait)) << server.log();
    expectSecure();

    // Cut after line 12, in the middle of line 13.
    server.writeConfig(textOf(secure, 12) + secure[12].substr(0, 12));
    for (const std::string& kept :
         {"serverTlsClientCAFile dropped from the configuration: keeping " + pki->caCertificate,
          std::string("serverPlainStli dropped from the configuration: keeping off"),
          std::string("serverAllowedClients dropped from the configuration: keeping 127.0.0.1")}) {
        EXPECT_TRUE(server.waitForLog("[WARNING] " + kept + "\n", reloadWait)) << server.log();
        EXPECT_TRUE(server.waitForOutput(kept + "\n", replyWait)) << server.output();
    }
    expectSecure();

    // Written again with a value, an option takes it, and the change is named.
    const std::vector<std::string> plainOn = secureLines("on");
    server.writeConfig(textOf(plainOn, plainOn.size()));
    EXPECT_TRUE(server.waitForLog("[INFO] serverPlainStli changed from \"off\" to \"on\".", reloadWait))
        << server.log();
    EXPECT_TRUE(eventually([&] { return greetedOnThePlainPort(); }, replyWait));
    EXPECT_FALSE(greetedOverTls(false));
    EXPECT_FALSE(greetedOverTls(true, "127.0.0.2"));
}

} // namespace telvina
