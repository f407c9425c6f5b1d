// The loaded plug-in against the real TelvinaServer, with a loopback HTTP peer as the desk phone
// of extension 201 and phone reports sent from the test: a database's scripts run for the call
// events of the server's own event lines, and a dial waits for the phone's confirmation.
#include "LocalHttpServer.h"
#include "PluginSession.h"
#include "ServerFixture.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace telvina {

using namespace std::chrono_literals;
using shelltest::Lines;
using telvina::test::LocalHttpServer;
using telvina::test::RecordedRequest;
using telvina::test::ServerFixture;
using telvina::test::TcpClient;

namespace {

class ServerEvents : public ::testing::Test {
protected:
    void SetUp() override {
        // Chosen before anything is written, because the configuration, the server start and the
        // plug-in's connection must all use the same port.
        port = telvina::test::freeTcpPort();
        phone.setHandler([this](const RecordedRequest& request) { return answerPhoneRequest(request); });
        // Ties the server's phone commands to the loopback phone. The dial resource must keep the
        // prefix that answerPhoneRequest looks for: a call to 555 arrives as /api/dial?number=555.
        server.writeFile("phone.json", R"({"port": ")" + phone.portText() + R"(", "protocol": "HTTP",
  "makeCall": {"method": "GET", "resource": "/api/dial?number=$destinationNumber", "response_timeout": 2},
  "answerCall": {"method": "GET", "resource": "/api/answer", "response_timeout": 2},
  "clearConnection": {"method": "GET", "resource": "/api/hangup", "response_timeout": 2}})");
        server.writeConfig("providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" +
                           std::to_string(telvina::test::freeTcpPort()) +
                           "\nproviderProtocol=HTTP\nproviderUsername=user\nserverIpAddress=127.0.0.1\nserverPort=" +
                           std::to_string(port) + "\nphone 201@127.0.0.1 phone.json\n");
        // A failed ASSERT in SetUp skips the test body, but TearDown still runs.
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        ASSERT_EQ(plugin.calc("Phone_Set(\"serverCommunicationDelay\"; 0)"), "0");
        ASSERT_EQ(plugin.calc("Phone_Connect(\"127.0.0.1\"; " + std::to_string(port) + ")"), "0");
    }
    // The report threads are joined while the server still runs, because each one waits for its
    // answer. Holding the mutex during the join cannot block them, since report never takes it;
    // only the phone handler does.
    void TearDown() override {
        std::lock_guard<std::mutex> hold(reportsMutex);
        for (std::thread& report : reports) report.join();
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
        // Sanitizer findings in the server's error output fail the test even when the server kept
        // running.
        for (const char* report : {"runtime error", "Sanitizer"})
            EXPECT_EQ(server.errorOutput().find(report), std::string::npos) << server.errorOutput();
    }

    // The phone confirms a call it is asked to make, as a desk phone reports it.
    std::string answerPhoneRequest(const RecordedRequest& request) {
        if (request.target().rfind("/api/dial?number=", 0) == 0) {
            // The prefix "/api/dial?number=" is 17 characters long, so the rest of the target is
            // the dialled number.
            const std::string number = request.target().substr(17);
            std::lock_guard<std::mutex> hold(reportsMutex);
            // The report goes out on its own thread so that the phone's reply to the dial request
            // is not held back until the server has answered the report. The number is captured by
            // copy because the thread can outlive the request.
            reports.emplace_back([this, number] { report("onCalling", "201@127.0.0.1", number); });
        }
        return LocalHttpServer::defaultResponse;
    }
    // Returns only once the server has closed the connection or the read has ended, so reports
    // made one after another from the test reach the server in that order. A failed ASSERT leaves
    // this function only, not the test that called it.
    void report(const std::string& action, const std::string& local, const std::string& remote) {
        TcpClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send("GET /?extension=201&action=" + action + "&local=" + local + "&remote=" + remote +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(client.readUntilClosed(5s), "HTTP/1.1 200 Ok\r\n");
    }

    ServerFixture server;
    LocalHttpServer phone;
    // Declared after the server and the phone, so it is destroyed first. Its shutdown message is
    // sent after TearDown has already stopped the server.
    shelltest::PluginSession plugin;
    int port = 0;
    std::mutex reportsMutex;
    std::vector<std::thread> reports; // guarded by reportsMutex
};

TEST_F(ServerEvents, ScriptsRunForACallFromRingingToHangingUp) {
    const std::pair<const char*, const char*> scripts[] = {
        {"onIncomingCall", "Ring"}, {"onAnswerCall", "Answered"}, {"onHangUp", "Hang Up"}};
    for (const auto& [event, script] : scripts)
        EXPECT_EQ(plugin.calc(std::string("Phone_SetScriptEvent(201; \"") + event + "\"; \"" + script + "\")"), "0");
    // Three scripts were set for device 201, yet it is listed once.
    EXPECT_EQ(plugin.calc("Phone_Get(\"monitoredDevices\")"), R"("201\r")");

    // The local party is given with its host here and as a bare extension in the next two reports.
    // The scripts must see 201 in both forms.
    report("onIncomingCall", "201@127.0.0.1", "555");
    report("onAnswerCall", "201", "555");
    report("onHangUp", "201", "555");
    // The order is compared as well as the content. The hang-up script gets only the device, while
    // the other two also get the numbers of the call.
    EXPECT_EQ(plugin.scriptsWithin(3),
              (Lines{R"(Ring "201\r555\r201\r201")", R"(Answered "201\r555\r201\r201")", R"(Hang Up "201\r")"}));
}

TEST_F(ServerEvents, DialWaitsForThePhoneAndRunsTheCallingScript) {
    EXPECT_EQ(plugin.calc("Phone_SetScriptEvent(\"201\"; \"onCalling\"; \"Calling\")"), "0");
    EXPECT_EQ(plugin.calc("Phone_SetScriptRawEvent(\"error_ind SUCCESS MakeCall\"; \"Raw A\")"), "0");
    // Sets off the whole round trip: the server asks the phone to dial, the phone handler reports
    // onCalling, and the plug-in then receives both the event and the reply to MakeCall. Each has
    // its own script, so two are awaited.
    EXPECT_EQ(plugin.calc("Phone_Dial(\"201\"; \"555\")"), "0");
    Lines scripts = plugin.scriptsWithin(2);
    std::sort(scripts.begin(), scripts.end()); // the event and the reply may arrive either way round
    EXPECT_EQ(scripts, (Lines{R"(Calling "201\r555\r201")", R"(Raw A "error_ind SUCCESS MakeCall")"}));
}

TEST_F(ServerEvents, UnknownDeviceGivesNoDeviceAsTheLastError) {
    // No phone 999 is configured. The dial returns the error as its value, 2431, and not as a
    // failed calculation, which would read "! 2431".
    EXPECT_EQ(plugin.calc("Phone_Dial(\"999\"; \"555\")"), "2431");
    EXPECT_EQ(plugin.calc("Phone_Get(\"lastError\")"), "2431");
    EXPECT_EQ(plugin.calc("Phone_Get(\"lastErrorMessage\")"), "\"STLI: No device\"");
    EXPECT_EQ(plugin.calc("Phone_Disconnect"), "0");
    // Polled because the status may change only after the disconnect call has returned.
    EXPECT_TRUE(plugin.waitForResult("Phone_Get(\"serverStatus\")", "\"disconnected\""));
}

} // namespace

} // namespace telvina
