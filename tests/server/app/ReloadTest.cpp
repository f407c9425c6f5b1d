// The reload steps in-process: one pass of the watcher, the merge of the phones into the registry,
// the options applied to the listener and its provider, and the restart of a listening loop.
#include "Reload.h"
#include "ServerFixture.h"
#include "TcpClient.h"
#include "Waiting.h"
#include "cAlliancePhones.h"
#include "cCustomProvider.h"
#include "cProviderFactory.h"
#include "cSessionLoop.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <tuple>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

auto comparable(const st_ProviderSettings& s) {
    return std::tie(s.providerId, s.providerHostname, s.providerPort, s.providerClientId, s.providerClientSecret,
                    s.providerUsername, s.providerPassword, s.tls.protocol, s.tls.verificationFile,
                    s.tls.verificationPath, s.tls.minProtocolVersion, s.tls.verifyDepth, s.providerJwt,
                    s.tls.clientKeyFile, s.tls.clientCertificateFile);
}

// A connected pair of loopback TCP sockets: the registry admits one end as a client's, the test
// reads the other.
struct st_FakeClient {
    st_FakeClient() {
        const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listening, 1);
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
        ends[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(ends[1], reinterpret_cast<sockaddr*>(&address), sizeof address);
        ends[0] = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listening);
    }
    ~st_FakeClient() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int serverEnd() const { return ends[0]; }
    // True when the server has shut the connection down.
    bool closed() const {
        char byte;
        return ::recv(ends[1], &byte, 1, MSG_DONTWAIT) == 0;
    }
    int ends[2] = {-1, -1};
};

class Reload : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN); // as the server does at start-up
        config.providerId = "custom";
        config.providerHostname = "127.0.0.1";
        config.providerPort = std::to_string(freeTcpPort());
        config.providerTls.protocol = "HTTP";
        config.providerUsername = "user";
        config.providerPassword = "old-password";
        config.serverIpAddress = "127.0.0.1";
        config.serverPort = std::to_string(port);
        config.serverListenAddress = "127.0.0.1"; // where the listener below listens
        config.serverLogFilePath = folder.dir() + "TelvinaServer.log";
        provider = cProviderFactory::CreateFactory(config);
        provider->setAccessToken("token");
        // Like the server's own listener, these live until the process ends: detached session
        // threads may still use them after a test has finished.
        registry = new cPhoneRegistry(cPhoneRegistry::PhoneTable{}, provider->logWriter());
        server = new st_ServerParts(provider, registry, "127.0.0.1", config.serverPort);
        keepAlive->push_back({registry, server});
    }

    void TearDown() override {
        if (loop.joinable()) {
            server->listener.restart();
            loop.join();
        }
        // Every session has freed its connection and its thread's TLS state before
        // the test ends: the TLS library frees its locks at exit.
        eventually([] { return cSessionLoop::instance().idle(); });
    }

    // Runs one listening cycle of the accept loop on its own thread; restarted tells how it ended.
    void startLoop() {
        std::promise<void> listening;
        loop = std::thread([this, &listening] {
            server->listener.initServer();
            listening.set_value();
            restarted.set_value(server->listener.accept());
            server->listener.deinitServer();
        });
        listening.get_future().wait();
    }

    // The phone lines with their definitions, each phone at a port where nothing listens.
    std::vector<std::string> phoneLines(const std::vector<std::pair<std::string, std::string>>& phones) {
        std::vector<std::string> lines;
        for (const auto& [extension, resource] : phones) {
            const std::string file = extension + ".json";
            folder.writeFile(file, resource.empty() ? "not json"
                                                    : R"({"port": ")" + config.providerPort +
                                                          R"(", "protocol": "HTTP", "makeCall": {"method": "GET", )"
                                                          R"("resource": ")" +
                                                          resource + R"("}})");
            lines.push_back("phone " + extension + "@127.0.0.1 " + file);
        }
        return lines;
    }

    std::string makeCallOf(const std::string& extension) const {
        const auto phone = registry->findPhone(extension);
        return phone ? phone->makeCall.resource : "(absent)";
    }

    // Registers client's server end as the accept loops do, admitted like any connection.
    void admit(const st_FakeClient& client) {
        ASSERT_TRUE(server->services.registry.admitAccepted(client.serverEnd()));
    }

    // True when the registry no longer holds number: a live connection put at that number survives
    // a disconnect.
    bool forgets(int number) {
        st_FakeClient other;
        ::dup2(other.serverEnd(), number);
        server->services.registry.disconnectClients();
        return !other.closed();
    }

    static inline auto* keepAlive = new std::vector<std::pair<cPhoneRegistry*, st_ServerParts*>>;
    ServerFixture folder; // never started: a temporary folder for definitions and logs
    const int port = freeTcpPort();
    Config config;
    std::shared_ptr<cProvider> provider;
    cPhoneRegistry* registry = nullptr;
    st_ServerParts* server = nullptr;
    std::thread loop;
    std::promise<bool> restarted;
};

TEST_F(Reload, ChangedProviderSettingsAreCopiedAndOnlyCredentialsForceANewLogin) {
    struct st_Case {
        const char* name;
        std::function<void(Config&)> edit;
        bool loginAgain;
    };
    const st_Case cases[] = {
        {"nothing", [](Config&) {}, false},
        {"hostname", [](Config& c) { c.providerHostname = "localhost"; }, false},
        {"port", [](Config& c) { c.providerPort = "1"; }, false},
        {"protocol", [](Config& c) { c.providerTls.protocol = "HTTPS"; }, false},
        {"verification file", [](Config& c) { c.providerTls.verificationFile = "/x/ca.pem"; }, false},
        {"verification path", [](Config& c) { c.providerTls.verificationPath = "/x/certs"; }, false},
        {"minimum version", [](Config& c) { c.providerTls.minProtocolVersion = 771; }, false},
        {"verify depth", [](Config& c) { c.providerTls.verifyDepth = 2; }, false},
        {"client key file", [](Config& c) { c.providerTls.clientKeyFile = "k.pem"; }, false},
        {"client certificate file", [](Config& c) { c.providerTls.clientCertificateFile = "c.pem"; }, false},
        {"log file", [this](Config& c) { c.serverLogFilePath = folder.dir() + "other.log"; }, false},
        {"client id", [](Config& c) { c.providerClientId = "id"; }, true},
        {"client secret", [](Config& c) { c.providerClientSecret = "secret"; }, true},
        {"username", [](Config& c) { c.providerUsername = "someone"; }, true},
        {"password", [](Config& c) { c.providerPassword = "new-password"; }, true},
        {"jwt", [](Config& c) { c.providerJwt = "assertion"; }, true},
    };
    st_FakeClient client;
    admit(client);
    for (const st_Case& change : cases) {
        SCOPED_TRACE(change.name);
        Config changed = config;
        change.edit(changed);
        provider->changeSettings([&](st_ProviderSettings& s) { s = st_ProviderSettings::fromConfig(config); });
        provider->setAccessToken("token");

        checkConfiguration(server, config, changed);

        EXPECT_EQ(server->services.provider(), provider);
        EXPECT_EQ(comparable(provider->settings()), comparable(st_ProviderSettings::fromConfig(changed)));
        EXPECT_EQ(provider->getAccessToken(), change.loginAgain ? "" : "token");
    }
    EXPECT_FALSE(client.closed());
    EXPECT_EQ(server->listener.getPort(), config.serverPort);
    // Still registered: a disconnect reaches it.
    server->services.registry.disconnectClients();
    EXPECT_TRUE(client.closed());
}

TEST_F(Reload, NewProviderKindReplacesTheProviderAndDisconnectsEveryClient) {
    st_FakeClient first, second;
    admit(first);
    admit(second);
    Config changed = config;
    changed.providerId = "alliancephones";
    changed.providerPassword = "new-password";

    checkConfiguration(server, config, changed);

    const std::shared_ptr<cProvider> replacement = server->services.provider();
    ASSERT_NE(replacement, provider);
    EXPECT_NE(dynamic_cast<cAlliancePhones*>(replacement.get()), nullptr);
    EXPECT_EQ(comparable(replacement->settings()), comparable(st_ProviderSettings::fromConfig(changed)));
    // Whoever still holds the old provider (the main thread, a request under way) keeps it as it was.
    EXPECT_NE(dynamic_cast<cCustomProvider*>(provider.get()), nullptr);
    EXPECT_EQ(provider->settings().providerPassword, "old-password");
    EXPECT_EQ(provider->getAccessToken(), "token");
    EXPECT_TRUE(first.closed());
    EXPECT_TRUE(second.closed());
    EXPECT_TRUE(forgets(first.serverEnd()));
    EXPECT_TRUE(forgets(second.serverEnd()));
}

TEST_F(Reload, NewPortRestartsTheListenerWhateverServerIpAddressHolds) {
    // The restart does not go through either address: one is empty, the other belongs to no machine here.
    for (const char* serverIpAddress : {"", "192.0.2.1"}) {
        SCOPED_TRACE(serverIpAddress);
        restarted = std::promise<bool>();
        startLoop();
        st_FakeClient client;
        admit(client);
        Config changed = config;
        changed.serverIpAddress = serverIpAddress;
        changed.serverPort = std::to_string(freeTcpPort());

        checkConfiguration(server, config, changed);

        auto result = restarted.get_future();
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        loop.join();
        EXPECT_TRUE(result.get());
        EXPECT_EQ(server->listener.getPort(), changed.serverPort);
        EXPECT_TRUE(client.closed());
        config.serverPort = changed.serverPort;
    }
}

TEST_F(Reload, PhonesAreMergedIntoTheRegistry) {
    processCheckPhones(phoneLines({{"201", "/a"}, {"202", "/b"}, {"203", "/c"}}), folder.dir(), config, server);
    EXPECT_EQ(makeCallOf("201"), "/a");

    // 201 changes, 202 stays, 203 is no longer named, 204 is new.
    processCheckPhones(phoneLines({{"201", "/a2"}, {"202", "/b"}, {"204", "/d"}}), folder.dir(), config, server);

    EXPECT_EQ(makeCallOf("201"), "/a2");
    EXPECT_EQ(makeCallOf("202"), "/b");
    EXPECT_EQ(makeCallOf("203"), "/c");
    EXPECT_EQ(makeCallOf("204"), "/d");
    EXPECT_EQ(folder.log().find("Setting up phones failed"), std::string::npos);
}

TEST_F(Reload, AnUnreadableDefinitionCostsOnlyItsOwnPhone) {
    processCheckPhones(phoneLines({{"201", "/a"}, {"206", "/f"}}), folder.dir(), config, server);

    // 205's definition is not JSON: only 205 is left out, 206 after it is merged.
    processCheckPhones(phoneLines({{"201", "/a2"}, {"205", ""}, {"206", "/f2"}}), folder.dir(), config, server);

    EXPECT_EQ(makeCallOf("201"), "/a2");
    EXPECT_EQ(makeCallOf("205"), "(absent)");
    EXPECT_EQ(makeCallOf("206"), "/f2");
    EXPECT_TRUE(folder.waitForLog("Setting up phones failed", 1s)) << folder.log();
}

// The JSON reader throws on nesting beyond its stack limit; that must not end the reload.
TEST_F(Reload, ADefinitionNestedBeyondTheReadersLimitIsOneUnreadableDefinition) {
    processCheckPhones(phoneLines({{"201", "/a"}}), folder.dir(), config, server);
    std::vector<std::string> lines = phoneLines({{"201", "/a2"}, {"207", "/g"}, {"205", "/e"}});
    folder.writeFile("205.json", R"({"port": "1", "protocol": )" + std::string(5000, '['));

    processCheckPhones(lines, folder.dir(), config, server);

    EXPECT_EQ(makeCallOf("201"), "/a2");
    EXPECT_EQ(makeCallOf("207"), "/g");
    EXPECT_EQ(makeCallOf("205"), "(absent)");
    EXPECT_TRUE(folder.waitForLog("Setting up phones failed", 1s)) << folder.log();
    EXPECT_EQ(folder.log().find("Configuration reload failed"), std::string::npos);
}

TEST_F(Reload, APassReloadsOnlyWhenTheLinesDiffer) {
    const std::string text = "providerId=custom\nproviderPassword=old-password\nserverPort=" + config.serverPort + "\n";
    std::vector<std::string> lines = {"providerId=custom", "providerPassword=old-password",
                                      "serverPort=" + config.serverPort};
    const st_ConfigFile file = configFileIn(folder.dir());
    st_WatchState state;
    state.settleTime = 0ms;
    struct st_Case {
        const char* name;
        std::function<void()> prepare;
    };
    const st_Case unchanged[] = {
        {"file missing", [] {}},
        {"same text", [&] { folder.writeConfig(text); }},
        {"same text with CR LF",
         [&] {
             folder.writeConfig(
                 "providerId=custom\r\nproviderPassword=old-password\r\n"
                 "serverPort=" +
                 config.serverPort + "\r\n");
         }},
    };
    for (const st_Case& save : unchanged) {
        SCOPED_TRACE(save.name);
        save.prepare();
        const std::vector<std::string> before = lines;
        EXPECT_NE(checkConfigFileOnce(file, &lines, server, state), eReloadOutcome::applied);
        EXPECT_EQ(lines, before);
        EXPECT_EQ(provider->getAccessToken(), "token");
    }

    folder.writeConfig(text + "providerPassword=new-password\n");
    EXPECT_EQ(checkConfigFileOnce(file, &lines, server, state), eReloadOutcome::applied);
    EXPECT_EQ(lines.back(), "providerPassword=new-password");
    EXPECT_EQ(provider->settings().providerPassword, "new-password");
    EXPECT_EQ(provider->getAccessToken(), "");
    EXPECT_EQ(checkConfigFileOnce(file, &lines, server, state), eReloadOutcome::unchanged);
    // Asked for, the same lines are read and applied again.
    EXPECT_EQ(checkConfigFileOnce(file, &lines, server, state, true), eReloadOutcome::applied);
}

// A file that is still being written when the pass reads it is left for a later pass.
TEST_F(Reload, AFileThatChangesWhileItIsReadIsNotTaken) {
    std::vector<std::string> lines = {"providerId=custom", "serverPort=" + config.serverPort};
    const st_ConfigFile file = configFileIn(folder.dir());
    st_WatchState state;
    state.settleTime = 300ms;
    const std::string text = "providerId=custom\nserverPort=" + config.serverPort + "\nproviderPassword=";
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int round = 0; writing; ++round) {
            folder.writeConfig(text + std::to_string(round) + "\n");
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_TRUE(eventually([&] { return !folder.readFile("TelvinaServer.txt").empty(); }));
    const eReloadOutcome whileWritten = checkConfigFileOnce(file, &lines, server, state);
    writing = false;
    writer.join();
    EXPECT_EQ(whileWritten, eReloadOutcome::unsettled);
    EXPECT_EQ(provider->settings().providerPassword, "old-password");
    EXPECT_EQ(checkConfigFileOnce(file, &lines, server, state), eReloadOutcome::applied);
    EXPECT_NE(provider->settings().providerPassword, "old-password");
}

// The security options are kept at their running values when a reload's file loses them, and
// named in the log either way.
TEST_F(Reload, ADroppedSecurityOptionKeepsItsRunningValueUntilTheFileNamesItAgain) {
    const std::vector<std::string> base = {"providerId=custom", "providerHostname=127.0.0.1",
                                           "providerPassword=old-password", "serverPort=" + config.serverPort};
    struct st_Case {
        const char* option;
        std::string Config::*field;
        std::string running;
        std::string written;  // written again with a value
        std::string expected; // the value in force then
    };
    const st_Case cases[] = {
        {"serverPlainStli", &Config::serverPlainStli, "off", "on", "on"},
        {"serverAllowedClients", &Config::serverAllowedClients, "127.0.0.1", "any", "any"},
        {"serverTlsClientCAFile", &Config::serverTlsClientCAFile, "/etc/telvina/ca.pem", "/etc/other-ca.pem",
         "/etc/other-ca.pem"},
    };
    const st_ConfigFile file = configFileIn(folder.dir());
    for (const st_Case& c : cases) {
        SCOPED_TRACE(c.option);
        const auto textOf = [&](const std::vector<std::string>& extra) {
            std::string text;
            for (const std::string& line : base) text += line + "\n";
            for (const std::string& line : extra) text += line + "\n";
            return text;
        };
        std::vector<std::string> lines = base;
        lines.push_back(std::string(c.option) + "=" + c.running);
        st_WatchState state;
        state.settleTime = 0ms;
        state.running.*c.field = c.running;
        const std::string kept =
            std::string("[WARNING] ") + c.option + " dropped from the configuration: keeping " + c.running;

        for (const std::string& dropped : {std::string("# the line is gone"), std::string(c.option) + "="}) {
            folder.writeConfig(textOf({dropped}));
            ASSERT_EQ(checkConfigFileOnce(file, &lines, server, state), eReloadOutcome::applied);
            EXPECT_EQ(state.running.*c.field, c.running) << dropped;
        }
        EXPECT_EQ(countOf(folder.log(), kept + "\n"), 2u) << folder.log();

        folder.writeConfig(textOf({std::string(c.option) + "=" + c.written}));
        ASSERT_EQ(checkConfigFileOnce(file, &lines, server, state), eReloadOutcome::applied);
        EXPECT_EQ(state.running.*c.field, c.expected);
        EXPECT_NE(folder.log().find(std::string("[INFO] ") + c.option + " changed from \"" + c.running + "\" to \"" +
                                    c.written + "\"."),
                  std::string::npos)
            << folder.log();
    }
}

// What the file says of an option read at start-up only is not in force after a reload, while the
// options beside it are.
TEST_F(Reload, OptionsReadAtStartUpOnlyKeepTheirRunningValues) {
    const st_ConfigFile file = configFileIn(folder.dir());
    std::vector<std::string> lines = {"providerId=custom", "serverPort=" + config.serverPort};
    st_WatchState state;
    state.settleTime = 0ms;
    state.running.providerPingString = "{}";
    folder.writeConfig("providerId=custom\nserverPort=" + config.serverPort +
                       "\nproviderPingString={\"ping\":2}\nserverEventHistory=5\nserverEventHistoryMinutes=1\n"
                       "phoneCheckInterval=30\n");
    ASSERT_EQ(checkConfigFileOnce(file, &lines, server, state), eReloadOutcome::applied);
    EXPECT_EQ(state.running.providerPingString, "{}");
    EXPECT_EQ(state.running.serverEventHistory, 1000);
    EXPECT_EQ(state.running.serverEventHistoryMinutes, 10);
    EXPECT_EQ(state.running.phoneCheckInterval, 30);
}

} // namespace

} // namespace telvina
