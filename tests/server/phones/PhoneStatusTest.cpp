// Each phone's status, against the real server with the desk-phone simulator as the phone and a
// check every second: a phone that goes away and comes back, one that refuses its login, one
// whose check is answered with another status, each on /metrics, in `--status` and in the log.
#include "ChildProcess.h"
#include "PhoneSim.h"
#include "Promtool.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto wait = 5s;
// Two check intervals and a connect, with room for a slow (sanitizer) build.
constexpr auto checkWait = 15s;

const char* const up201 = "telvina_phone_up{extension=\"201\"}";

class PhoneStatus : public ::testing::Test {
protected:
    // The server with phone 201 on phonePort, checked every second; serverIpAddress names this
    // server for every phone unless learnAddress.
    void startServer(const std::string& entryLogin = "", bool learnAddress = false) {
        server.writeFile("sim.json", simulatorDefinition(phonePort, 5));
        writeConfig(entryLogin, learnAddress);
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    }
    void writeConfig(const std::string& entryLogin, bool learnAddress, const std::string& interval = "1") {
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(providerPort) +
            "\nproviderProtocol=HTTP\nproviderUsername=user\nserverAllowedClients=any\n" +
            (learnAddress ? "" : "serverIpAddress=127.0.0.1\n") + "phoneCheckInterval=" + interval +
            "\nserverPort=" + std::to_string(port) + "\nphone 201@127.0.0.1 sim.json " + entryLogin + "\n");
    }
    void startPhone(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--port", std::to_string(phonePort)});
        phone = std::make_unique<PhoneSim>(options);
    }
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
        for (const char* report : {"runtime error", "Sanitizer"})
            EXPECT_EQ(server.errorOutput().find(report), std::string::npos) << server.errorOutput();
    }

    std::string page() {
        TcpClient client;
        if (!client.connect(port) || !client.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "";
        return httpBodyOf(client.readUntilClosed(wait));
    }
    bool upBecomes(double wanted) {
        return eventually([&] { return metricValueOn(page(), up201) == wanted; }, checkWait);
    }
    // What `TelvinaServer --status` printed.
    std::string status() {
        std::string output;
        std::mutex outputMutex;
        ChildProcess command({server.dir() + "TelvinaServer", "--status"}, [&](const std::string& line) {
            std::lock_guard<std::mutex> hold(outputMutex);
            output += line + "\n";
        });
        EXPECT_EQ(command.finish(20s), 0) << output;
        return output;
    }
    // The log lines that say a status changed.
    size_t statusChanges() { return countOf(server.log(), "; status: "); }

    ServerFixture server;
    int port = freeTcpPort();
    int phonePort = freeTcpPort();
    int providerPort = freeTcpPort(); // nothing listens there
    std::unique_ptr<PhoneSim> phone;
};

TEST_F(PhoneStatus, APhoneThatGoesAwayIsDownUntilItComesBack) {
    startPhone();
    startServer();
    ASSERT_TRUE(upBecomes(1)) << server.log();
    ASSERT_TRUE(phone->waitForLine("request GET /api/status", checkWait)); // the definition's check
    EXPECT_EQ(metricValueOn(page(), "telvina_phone_last_report_timestamp_seconds{extension=\"201\"}"), 0);
    EXPECT_EQ(status().find("Phone 201"), std::string::npos);
    EXPECT_EQ(statusChanges(), 0u) << server.log(); // ok from the start was said by the set-up

    // A report of the phone is timed.
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("MonitorStart 201\r\n"));
    ASSERT_EQ(client.readLine(wait), "error_ind SUCCESS MonitorStart\r\n");
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    phone->command("ring 555");
    ASSERT_TRUE(client.readLine(wait).has_value());
    // The report's time is kept beside its delivery, which may reach the client first.
    double reported = 0;
    ASSERT_TRUE(eventually(
        [&] {
            reported = metricValueOn(page(), "telvina_phone_last_report_timestamp_seconds{extension=\"201\"}");
            return reported > 0;
        },
        wait));
    EXPECT_GE(reported, before - 1);
    EXPECT_LE(reported, before + 60);

    phone.reset();
    ASSERT_TRUE(upBecomes(0)) << server.log();
    EXPECT_NE(status().find("Phone 201 at 127.0.0.1: unreachable (last report 20"), std::string::npos);
    const std::string down = page();
    EXPECT_NE(down.find("telvina_phone_status{extension=\"201\",address=\"127.0.0.1\",status=\"unreachable\"} 1"),
              std::string::npos)
        << down;
    EXPECT_EQ(metricValueOn(down, "telvina_phone_last_report_timestamp_seconds{extension=\"201\"}"), reported);
    if (havePromtool()) {
        const PromtoolVerdict verdict = promtoolCheckMetrics(down);
        EXPECT_EQ(verdict.status, 0) << verdict.output << down;
    }

    startPhone();
    ASSERT_TRUE(upBecomes(1)) << server.log();
    EXPECT_EQ(status().find("Phone 201"), std::string::npos);
    // Several checks saw each status; each change is one line.
    ASSERT_TRUE(server.waitForLog("Phone 201 answers its check; status: ok", wait)) << server.log();
    EXPECT_EQ(countOf(server.log(), "Phone 201 cannot be reached at 127.0.0.1 port " + std::to_string(phonePort) +
                                        ": Connection refused; status: unreachable"),
              1u)
        << server.log();
    EXPECT_EQ(statusChanges(), 2u) << server.log();
}

struct st_StatusCase {
    const char* name;
    std::vector<std::string> phoneOptions;
    const char* entryLogin;
    const char* forcedStatus; // what the simulator answers every request with, or nullptr
    const char* shown;        // the status that --status shows
    const char* logged;
};

class PhoneStatusOfCheck : public PhoneStatus, public ::testing::WithParamInterface<st_StatusCase> {};

TEST_P(PhoneStatusOfCheck, IsShownAndLoggedOnceUntilItChanges) {
    const st_StatusCase& c = GetParam();
    startPhone(c.phoneOptions);
    if (c.forcedStatus) phone->command(std::string("status ") + c.forcedStatus);
    startServer(c.entryLogin);
    ASSERT_TRUE(server.waitForLog(c.logged, checkWait)) << server.log();
    EXPECT_EQ(metricValueOn(page(), up201), 0);
    EXPECT_NE(
        status().find(std::string("Phone 201 at 127.0.0.1: ") + c.shown + " (no report since the server started)\n"),
        std::string::npos);
    // Further checks find the same and say nothing more.
    const size_t checks = phone->countStartingWith("request GET /api/status");
    ASSERT_TRUE(
        eventually([&] { return phone->countStartingWith("request GET /api/status") >= checks + 2; }, checkWait));
    EXPECT_EQ(statusChanges(), 1u) << server.log();
    EXPECT_EQ(server.log().find("wrong"), std::string::npos); // no password in the log
}

INSTANTIATE_TEST_SUITE_P(
    Phones, PhoneStatusOfCheck,
    ::testing::Values(
        st_StatusCase{"DigestLoginRefused",
                      {"--user", "admin", "--password", "right", "--auth", "digest"},
                      "admin wrong",
                      nullptr,
                      "credentials refused",
                      "Phone 201 refused the request with Digest login, HTTP 401; status: credentials refused"},
        st_StatusCase{"BasicLoginForbidden",
                      {},
                      "admin right",
                      "403",
                      "credentials refused",
                      "Phone 201 refused the request with Basic login, HTTP 403; status: credentials refused"},
        st_StatusCase{"CheckAnsweredWithAnotherStatus",
                      {},
                      "",
                      "503",
                      "HTTP 503",
                      "Phone 201 answered its check with HTTP 503; status: HTTP 503"}),
    [](const testing::TestParamInfo<st_StatusCase>& info) { return info.param.name; });

TEST_F(PhoneStatus, ACommandRefusedForItsLoginSetsTheStatusAndATakenOneEndsIt) {
    startPhone({"--user", "admin", "--password", "right"});
    startServer("admin right");
    ASSERT_TRUE(upBecomes(1));
    phone->command("status 401");
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("MonitorStart 201\r\n"));
    EXPECT_EQ(client.readLine(wait), "error_ind NOCONNECTION MonitorStart\r\n");
    EXPECT_EQ(metricValueOn(page(), up201), 0);
    EXPECT_NE(status().find("Phone 201 at 127.0.0.1: credentials refused (no report since the server started)\n"),
              std::string::npos);

    phone->command("status 200");
    ASSERT_TRUE(upBecomes(1)) << server.log();
    ASSERT_TRUE(client.send("MonitorStart 201\r\n"));
    EXPECT_EQ(client.readLine(wait), "error_ind SUCCESS MonitorStart\r\n");
    EXPECT_TRUE(server.waitForLog("Phone 201 takes its login again; status: ok", wait)) << server.log();
    EXPECT_EQ(statusChanges(), 2u) << server.log();
}

// With the periodic check off, a phone is checked at start-up and at each reload only.
TEST_F(PhoneStatus, WithoutPeriodicChecksAReloadChecksThePhones) {
    startPhone();
    server.writeFile("sim.json", simulatorDefinition(phonePort, 5));
    writeConfig("", false, "0");
    ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    ASSERT_TRUE(upBecomes(1)) << server.log();
    ASSERT_TRUE(phone->waitForLine("request GET /api/status", checkWait));
    // No check follows by itself: three seconds would hold three of checks every second, and a
    // pass after pass thousands.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(phone->countStartingWith("request GET /api/status"), 1u);

    phone.reset();
    writeConfig("", false, "00"); // another text, the same interval
    EXPECT_TRUE(upBecomes(0)) << server.log();
}

// A phone that is off while the server starts has no report address; the check that reaches it
// works the address out, before any client asks for the phone.
TEST_F(PhoneStatus, APhoneFirstReachedByTheCheckGetsItsReportAddress) {
    startServer("", true);
    ASSERT_TRUE(upBecomes(0)) << server.log();
    startPhone();
    ASSERT_TRUE(server.waitForLog("Phone 201 reaches this server through 127.0.0.1.", checkWait)) << server.log();
    ASSERT_TRUE(upBecomes(1));
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("MonitorStart 201\r\n"));
    ASSERT_EQ(client.readLine(wait), "error_ind SUCCESS MonitorStart\r\n");
    EXPECT_TRUE(phone->waitForLineWhere([&](const std::string& line) {
        return line.rfind("body ", 0) == 0 && line.find("127.0.0.1%3A" + std::to_string(port)) != std::string::npos;
    })) << server.log();
    EXPECT_EQ(server.log().find("has no report address"), std::string::npos) << server.log();
}

} // namespace

} // namespace telvina
