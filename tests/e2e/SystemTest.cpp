// The whole system: the plug-in loaded in fmhost, connected to the real server, which drives the
// desk-phone simulator (with the example phone definition) and forwards raw JSON commands to a
// fake provider over TLS.
#include "FmhostProcess.h"
#include "LocalHttpServer.h"
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "TcpRelay.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace telvina::test {
namespace {

const char* const kScripts = "Incoming call;Answered;Hung up;Outgoing call;Any line;Server lost;Server back";

// Stops the process and waits until every thread of it has stopped.
bool stopProcess(pid_t pid) {
    ::kill(pid, SIGSTOP);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 500; ++i) {
        bool stopped = true;
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("State:", 0) == 0 && line.find("stopped") == std::string::npos) stopped = false;
        }
        if (stopped) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class SystemRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(phone.port(), 0) << "simulator did not start";
        std::filesystem::create_directories(server.dir() + "pki");
        pki = std::make_unique<TestPki>(server.dir() + "pki");
        provider = std::make_unique<LocalHttpServer>(tlsOptions(pki->serverCertificate, pki->serverKey));

        // Each confirmation is awaited for one second instead of five.
        const std::string definition = exampleDefinition(phone.portText(), 1);
        ASSERT_FALSE(definition.empty()) << "examples/phonesim.json no longer uses port 8201";
        server.writeFile("phonesim.json", definition);
        server.writeConfig("providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + provider->portText() +
                           "\nproviderProtocol=HTTPS\nproviderUsername=crm\nproviderPassword=crm-secret\n"
                           "providerPingString={\"method\":\"GET\",\"resource\":\"/ping\"}\n"
                           "providerSslVerificationFilename=" +
                           pki->caCertificate + "\nserverIpAddress=127.0.0.1\nserverPort=" + std::to_string(port) +
                           "\n" + serverOptions() + "phone 201@127.0.0.1 phonesim.json\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        fmhost = std::make_unique<FmhostProcess>("Calls", kScripts);
        ASSERT_EQ(connect(), "0");
    }

    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        EXPECT_EQ(fmhost->finish(), 0) << fmhost->errorOutput();
        EXPECT_FALSE(holdsSanitizerReport(fmhost->errorOutput())) << fmhost->errorOutput();
    }

    // Further option lines of the server's configuration.
    virtual std::string serverOptions() const { return ""; }
    std::string connect() { return fmhost->calc("Phone_Connect(\"127.0.0.1\"; " + std::to_string(port) + ")"); }
    std::string setScript(const std::string& event, const std::string& script) {
        return fmhost->calc("Phone_SetScriptEvent(\"201\"; " + literal(event) + "; " + literal(script) + ")");
    }
    // Kills the server while the plug-in is connected, abortively (stopped, sent a request it never
    // reads, killed), so that the port holds no lingering connection and a new server can listen
    // at once; returns once the plug-in has seen the end.
    void killServerAbortively() {
        ASSERT_EQ(fmhost->calc("Phone_Set(\"serverResponseTimeout\"; 0.5)"), "0.5");
        ASSERT_TRUE(stopProcess(server.processId()));
        EXPECT_EQ(fmhost->calc("Phone_RawCommand(\"STLI\")"), "-3259");
        ::kill(server.processId(), SIGKILL);
        EXPECT_TRUE(fmhost->waitForResult("Phone_Get(\"serverStatus\")", "\"disconnected\""));
        ASSERT_EQ(fmhost->calc("Phone_Set(\"serverResponseTimeout\"; 3)"), "3");
    }
    // Waits for the simulator's output line.
    bool phoneSaw(const std::string& line) { return phone.waitForLine(line, 5s); }
    std::vector<std::string> scripts(std::size_t count) { return fmhost->scriptsWithin(count); }

    // Declared in the order of start; the server and fmhost go first, so the simulator sees the
    // end of its input as soon as the test ends.
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<LocalHttpServer> provider;
    PhoneSim phone{{"--extension", "201"}};
    ServerFixture server;
    const int port = freeTcpPort();
    std::unique_ptr<FmhostProcess> fmhost;
};

TEST_F(SystemRoad, IncomingCallRunsTheScriptWithTheFourLineParameter) {
    ASSERT_EQ(setScript("onIncomingCall", "Incoming call"), "0");
    ASSERT_TRUE(phoneSaw("request POST /api/config")) << "monitoring did not configure the phone";
    phone.command("ring 555");
    EXPECT_EQ(scripts(1), (std::vector<std::string>{"Calls::Incoming call \"201\\r555\\r201\\r201\""}));
}

// A call that rang before the database monitored the phone runs its scripts when monitoring
// starts, from the server's snapshot, once; one that was already answered runs its answered
// script too.
TEST_F(SystemRoad, ACallThatRangBeforeMonitoringRunsItsScriptsWhenMonitoringStarts) {
    ASSERT_EQ(setScript("onHangUp", "Hung up"), "0");
    ASSERT_TRUE(phoneSaw("request POST /api/config")) << "monitoring did not configure the phone";
    ASSERT_EQ(fmhost->calc("Phone_Disconnect"), "0");
    phone.command("ring 555");
    ASSERT_TRUE(server.waitForLog("Delivered 201", 5s));

    ASSERT_EQ(connect(), "0");
    ASSERT_EQ(setScript("onIncomingCall", "Incoming call"), "0");
    EXPECT_EQ(scripts(1), (std::vector<std::string>{"Calls::Incoming call \"201\\r555\\r201\\r201\""}));
    ASSERT_EQ(setScript("onAnswerCall", "Answered"), "0"); // monitoring runs already: no second snapshot
    EXPECT_TRUE(fmhost->scriptsWithin(1, 500ms).empty());

    EXPECT_EQ(fmhost->calc("Phone_Answer(\"201\")"), "0");
    EXPECT_EQ(scripts(1), (std::vector<std::string>{"Calls::Answered \"201\\r555\\r201\\r201\""}));
    ASSERT_EQ(fmhost->calc("Phone_Disconnect"), "0");
    ASSERT_EQ(connect(), "0");
    ASSERT_EQ(setScript("onAnswerCall", "Answered"), "0");
    EXPECT_EQ(scripts(1), (std::vector<std::string>{"Calls::Answered \"201\\r555\\r201\\r201\""}));
}

TEST_F(SystemRoad, DialReachesThePhoneAndReturnsZeroOnceItConfirms) {
    ASSERT_EQ(setScript("onCalling", "Outgoing call"), "0");
    EXPECT_EQ(fmhost->calc("Phone_Dial(\"201\"; \"555\")"), "0");
    EXPECT_TRUE(phoneSaw("request GET /api/dial?number=555"));
    EXPECT_EQ(fmhost->calc("Phone_Get(\"lastError\")"), "0");
    EXPECT_EQ(scripts(1), (std::vector<std::string>{"Calls::Outgoing call \"201\\r555\\r201\""}));
}

// The phone refuses the dial and never confirms it: the server's wait ends with the phone's
// time-out, and the plug-in reports the reply code's error.
TEST_F(SystemRoad, DialThatThePhoneRefusesFailsWithoutAScript) {
    ASSERT_EQ(setScript("onCalling", "Outgoing call"), "0");
    phone.command("status 500");
    EXPECT_EQ(fmhost->calc("Phone_Dial(\"201\"; \"555\")"), "2433"); // UNAVAILABLEREQUEST
    EXPECT_TRUE(phoneSaw("request GET /api/dial?number=555"));
    EXPECT_EQ(fmhost->calc("Phone_Get(\"lastErrorMessage\")"), "\"STLI: Unavailable request\"");
    EXPECT_TRUE(fmhost->scriptsWithin(1, 500ms).empty());
}

TEST_F(SystemRoad, AnswerAndHangUpControlThePhoneAndRunTheirScripts) {
    for (const auto& [event, script] :
         {std::pair{"onIncomingCall", "Incoming call"}, {"onAnswerCall", "Answered"}, {"onHangUp", "Hung up"}})
        ASSERT_EQ(setScript(event, script), "0");
    phone.command("ring 555");
    ASSERT_EQ(scripts(1).size(), 1u);

    EXPECT_EQ(fmhost->calc("Phone_Answer(\"201\")"), "0");
    EXPECT_TRUE(phoneSaw("request GET /api/answer"));
    EXPECT_EQ(scripts(1), (std::vector<std::string>{"Calls::Answered \"201\\r555\\r201\\r201\""}));

    EXPECT_EQ(fmhost->calc("Phone_HangUp(\"201\")"), "0");
    EXPECT_TRUE(phoneSaw("request GET /api/hangup"));
    EXPECT_EQ(scripts(1), (std::vector<std::string>{"Calls::Hung up \"201\\r\""}));
}

TEST_F(SystemRoad, RawPatternRunsItsScriptForMatchingLinesOnly) {
    ASSERT_EQ(setScript("onHangUp", "Hung up"), "0");
    ASSERT_EQ(fmhost->calc("Phone_SetScriptRawEvent(\"ConnectionCleared 201 .*\"; \"Any line\")"), "0");
    phone.command("ring 555");
    phone.command("hangup");
    // The ring's Delivered line matches no pattern; the hang-up runs the pattern's script (with
    // the whole line) and the call event's script.
    const std::vector<std::string> started = scripts(2);
    EXPECT_EQ(started, (std::vector<std::string>{"Calls::Any line \"ConnectionCleared 201 normalClearing 201 {}\"",
                                                 "Calls::Hung up \"201\\r\""}));
    EXPECT_TRUE(fmhost->scriptsWithin(1, 300ms).empty());
}

struct st_ProviderCase {
    const char* name;
    int status;
    bool succeeds;
};

// Names the case in test listings, which would otherwise show the record's raw bytes.
void PrintTo(const st_ProviderCase& c, std::ostream* out) {
    *out << c.name << " (provider answers " << c.status << (c.succeeds ? ", command succeeds)" : ", command fails)");
}

class SystemRawCommand : public SystemRoad, public ::testing::WithParamInterface<st_ProviderCase> {};

TEST_P(SystemRawCommand, ReachesTheProviderWithItsLogin) {
    provider->setHandler([](const RecordedRequest& request) {
        if (request.target() == "/ping") return LocalHttpServer::defaultResponse;
        return LocalHttpServer::response(GetParam().status, "Status");
    });
    const std::string command = R"({"method":"POST","resource":"/v1/calls","content_type":"application/json",)"
                                R"("body":"{\"to\":\"555\"}"})";
    const std::string result = fmhost->calc("Phone_RawCommand(" + literal(command) + ")");
    if (GetParam().succeeds)
        EXPECT_EQ(result, "0");
    else
        EXPECT_EQ(result, "2446"); // a reply code of ERROR

    ASSERT_TRUE(provider->waitForRequests(2, 5s));
    const RecordedRequest request = provider->requests().back();
    EXPECT_EQ(request.requestLine, "POST /v1/calls HTTP/1.1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Basic Y3JtOmNybS1zZWNyZXQ="); // crm:crm-secret
    EXPECT_EQ(request.body, "{\"to\":\"555\"}");
    EXPECT_EQ(server.log().find("crm-secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, SystemRawCommand,
                         ::testing::Values(st_ProviderCase{"accepted", 200, true},
                                           st_ProviderCase{"loginRefused", 401, false},
                                           st_ProviderCase{"providerFailed", 500, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server whose rights let this machine monitor but neither control calls nor send raw commands.
class SystemRoadWithRights : public SystemRoad {
protected:
    SystemRoadWithRights() { server.writeFile("rights.txt", "address:loopback: monitor=* control=none raw=none\n"); }
    std::string serverOptions() const override { return "serverClientRights=rights.txt\n"; }
};

TEST_F(SystemRoadWithRights, RequestOutsideTheRightsFailsWithItsOwnNumberAndReachesNobody) {
    EXPECT_EQ(fmhost->calc("Phone_Dial(\"201\"; \"555\")"), "2447");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"lastErrorMessage\")"), "\"Not allowed by the server\"");
    EXPECT_EQ(fmhost->calc("Phone_RawCommand(" + literal(R"({"method":"GET","resource":"/v1/calls"})") + ")"), "2447");
    EXPECT_TRUE(phoneSaw("request POST /api/config")) << "monitoring is allowed";
    EXPECT_EQ(phone.countStartingWith("request GET /api/dial"), 0u);
    for (const RecordedRequest& request : provider->requests()) EXPECT_EQ(request.target(), "/ping");
}

// The server dies while the plug-in is connected and comes back on the same port. The plug-in,
// told not to reconnect by itself, is reconnected by the database and resumes its device from the
// new server's first event.
TEST_F(SystemRoad, RestartedServerIsReconnectedAndScriptsFireAgain) {
    ASSERT_EQ(fmhost->calc("Phone_Set(\"serverReconnect\"; \"off\")"), "\"off\"");
    ASSERT_EQ(fmhost->calc("Phone_SetScriptRawEvent(\"error_ind SUCCESS Monitor(Start|Resume)\"; \"Any line\")"), "0");
    ASSERT_EQ(setScript("onIncomingCall", "Incoming call"), "0");
    ASSERT_EQ(scripts(1), (std::vector<std::string>{"Calls::Any line \"error_ind SUCCESS MonitorStart\""}));

    ASSERT_NO_FATAL_FAILURE(killServerAbortively());
    EXPECT_NE(fmhost->calc("Phone_Dial(\"201\"; \"555\")"), "0");

    ASSERT_TRUE(server.start(port, 100s)) << server.output() << server.errorOutput();
    EXPECT_EQ(connect(), "0");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverStatus\")"), "\"connected\"");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"monitoredDevices\")"), "\"201\\r\"");
    EXPECT_EQ(scripts(1), (std::vector<std::string>{"Calls::Any line \"error_ind SUCCESS MonitorResume\""}));
    EXPECT_NE(server.log().find("MonitorResume 201 0"), std::string::npos) << "the new server's epoch is another";

    phone.command("ring 777");
    EXPECT_EQ(scripts(1), (std::vector<std::string>{"Calls::Incoming call \"201\\r777\\r201\\r201\""}));
}

// The server dies as above while the plug-in is connected and a new one starts on the port: the
// plug-in finds it by itself within its 1, 2, 4, 8, 16 seconds of waits, resumes the device, and
// the next call reaches its script.
TEST_F(SystemRoad, PluginReconnectsByItselfToARestartedServer) {
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverReconnect\")"), "\"on\"");
    ASSERT_EQ(setScript("onIncomingCall", "Incoming call"), "0");
    ASSERT_EQ(setScript("onServerReconnected", "Server back"), "0");
    ASSERT_TRUE(phoneSaw("request POST /api/config")) << "monitoring did not configure the phone";

    ASSERT_NO_FATAL_FAILURE(killServerAbortively());

    ASSERT_TRUE(server.start(port, 30s)) << server.output() << server.errorOutput();
    EXPECT_TRUE(fmhost->waitForResult("Phone_Get(\"serverStatus\")", "\"connected\"", 35s));
    EXPECT_EQ(fmhost->scriptsWithin(1, 35s),
              (std::vector<std::string>{"Calls::Server back \"201\\r127.0.0.1\\r" + std::to_string(port) + "\""}));
    EXPECT_TRUE(server.waitForLog("MonitorResume 201 0", 5s)) << "the new server's epoch is another";

    phone.command("ring 777");
    EXPECT_EQ(scripts(1), (std::vector<std::string>{"Calls::Incoming call \"201\\r777\\r201\\r201\""}));
}

// The plug-in reaches the server through a relay that the test cuts and restores. While they are
// apart the phone rings, every call answers at once that the plug-in is not connected (each would
// otherwise wait a minute, longer than the calculation's wait), and switching reconnecting off and
// on again is taken; once the relay is back, the plug-in reconnects by itself, says so, and the
// call that rang meanwhile runs its "incoming call" script from the replayed events.
TEST_F(SystemRoad, CallThatRangWhileTheConnectionWasCutRunsItsScriptOnceItIsBack) {
    TcpRelay relay(port);
    ASSERT_NE(relay.port(), 0);
    ASSERT_EQ(fmhost->calc("Phone_Disconnect"), "0");
    ASSERT_EQ(fmhost->calc("Phone_Connect(\"127.0.0.1\"; " + std::to_string(relay.port()) + ")"), "0");
    ASSERT_EQ(setScript("onIncomingCall", "Incoming call"), "0");
    ASSERT_EQ(setScript("onServerDisconnected", "Server lost"), "0");
    ASSERT_EQ(setScript("onServerReconnected", "Server back"), "0");
    ASSERT_TRUE(phoneSaw("request POST /api/config")) << "monitoring did not configure the phone";
    ASSERT_EQ(fmhost->calc("Phone_Set(\"serverResponseTimeout\"; 60)"), "60");

    relay.cut();
    const std::string address = "201\\r127.0.0.1\\r" + relay.portText();
    EXPECT_EQ(fmhost->scriptsWithin(1, 10s),
              (std::vector<std::string>{"Calls::Server lost \"" + address + "\\rthe server closed the connection\""}));
    phone.command("ring 555");
    ASSERT_TRUE(server.waitForLog("Delivered 201", 5s));
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"");
    for (const char* call : {"Phone_Dial(\"201\"; \"556\")", "Phone_Answer(\"201\")", "Phone_HangUp(\"201\")",
                             "Phone_RawCommand(\"STLI\")"})
        EXPECT_EQ(fmhost->calc(call), "-3256") << call;
    EXPECT_EQ(fmhost->calc("Phone_Set(\"serverReconnect\"; \"off\")"), "\"off\"");
    EXPECT_EQ(fmhost->calc("Phone_Set(\"serverReconnect\"; \"sometimes\")"), "! -50");
    EXPECT_EQ(fmhost->calc("Phone_Set(\"serverReconnect\"; \"ON\")"), "\"on\"");

    ASSERT_TRUE(relay.restore());
    // The replayed call comes first: the return is announced once the plug-in has caught up.
    EXPECT_EQ(fmhost->scriptsWithin(2, 40s), (std::vector<std::string>{"Calls::Incoming call \"201\\r555\\r201\\r201\"",
                                                                       "Calls::Server back \"" + address + "\""}));
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverStatus\")"), "\"connected\"");
}

// The same road against a server that follows events with DeviceInformation lines (the plug-in's
// hello asks for nothing, so the server's option decides) and against one that does not: every
// function gives the same result, the call-event scripts are the same, and only a raw pattern sees
// the extra lines.
class SystemRoadByServerMode : public SystemRoad, public ::testing::WithParamInterface<bool> {
protected:
    std::string serverOptions() const override { return GetParam() ? "serverDeviceInformation=Standard\n" : ""; }
    // The raw pattern's script for the DeviceInformation line of event n, when the server sends one.
    std::vector<std::string> informationScript(int n) const {
        if (!GetParam()) return {};
        return {"Calls::Any line \"DeviceInformation 201 " + std::to_string(n) + " (phonesim)\""};
    }
    static std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    }
};

TEST_P(SystemRoadByServerMode, FunctionsAndScriptsAreTheSameAndRawPatternsSeeTheLines) {
    for (const auto& [event, script] : {std::pair{"onIncomingCall", "Incoming call"},
                                        {"onAnswerCall", "Answered"},
                                        {"onHangUp", "Hung up"},
                                        {"onCalling", "Outgoing call"}})
        ASSERT_EQ(setScript(event, script), "0");
    ASSERT_EQ(fmhost->calc("Phone_SetScriptRawEvent(\"DeviceInformation 201 .*\"; \"Any line\")"), "0");
    ASSERT_TRUE(phoneSaw("request POST /api/config")) << "monitoring did not configure the phone";

    phone.command("ring 555");
    EXPECT_EQ(scripts(1 + informationScript(1).size()),
              joined({"Calls::Incoming call \"201\\r555\\r201\\r201\""}, informationScript(1)));
    EXPECT_EQ(fmhost->calc("Phone_Answer(\"201\")"), "0");
    EXPECT_EQ(scripts(1), (std::vector<std::string>{"Calls::Answered \"201\\r555\\r201\\r201\""}));
    EXPECT_EQ(fmhost->calc("Phone_HangUp(\"201\")"), "0");
    EXPECT_EQ(scripts(1 + informationScript(3).size()), joined({"Calls::Hung up \"201\\r\""}, informationScript(3)));
    EXPECT_EQ(fmhost->calc("Phone_Dial(\"201\"; \"555\")"), "0");
    EXPECT_EQ(scripts(1 + informationScript(4).size()),
              joined({"Calls::Outgoing call \"201\\r555\\r201\""}, informationScript(4)));

    EXPECT_EQ(fmhost->calc("Phone_Get(\"lastError\")"), "0");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"monitoredDevices\")"), "\"201\\r\"");
    EXPECT_EQ(fmhost->calc("Phone_RawCommand(\"STLI\")"), "0");
    // A reject ends the call the way a hang-up does.
    EXPECT_EQ(fmhost->calc("Phone_Reject(\"201\")"), "0");
    EXPECT_EQ(scripts(1 + informationScript(5).size()), joined({"Calls::Hung up \"201\\r\""}, informationScript(5)));
    EXPECT_EQ(fmhost->calc("Phone_Disconnect"), "0");
    EXPECT_TRUE(fmhost->waitForResult("Phone_Get(\"serverStatus\")", "\"disconnected\""));
    EXPECT_TRUE(fmhost->scriptsWithin(1, 300ms).empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, SystemRoadByServerMode, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "deviceInformation" : "noOption"); });

} // namespace
} // namespace telvina::test
