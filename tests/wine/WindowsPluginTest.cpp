// The Windows build of fmhost and the plug-in (cross-compiled with mingw-w64) under wine, against
// the real server and the desk-phone simulator on this machine: connect, dial, an incoming call's
// script, the platform's socket errors, and the options that the Windows build goes without.
#include "ChildProcess.h"
#include "FmhostProcess.h"
#include "PhoneSim.h"
#include "ServerFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace std::chrono_literals;

namespace telvina::test {
namespace {

// One wine prefix for the whole run, since wine's first start in a prefix takes seconds: made in
// a temporary folder before the first test, with wine's debug output off and no display (fmhost is
// a console program), and removed after the last test, once its wine server has been stopped.
class WinePrefix : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/telvina-wine-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        ::setenv("WINEPREFIX", folder.c_str(), 1);
        ::setenv("WINEDEBUG", "-all", 1);
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1); // no offer to install .NET or a web engine
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ASSERT_EQ(run({TELVINA_WINE_BINARY, "wineboot", "--init"}), 0) << "wine could not set up " << folder;
    }
    void TearDown() override {
        run({TELVINA_WINESERVER_BINARY, "--kill"});
        run({TELVINA_WINESERVER_BINARY, "--wait"});
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

private:
    static int run(std::vector<std::string> command) {
        ChildProcess child(std::move(command), [](const std::string&) {});
        return child.waitExit(2min);
    }

    std::string folder;
};

[[maybe_unused]] ::testing::Environment* const kWinePrefix = ::testing::AddGlobalTestEnvironment(new WinePrefix);

// The quoted log begins with the receive time of its first chunk as ctime writes it
// ("Thu Dec 18 09:15:02 2025"), then the line break and a blank.
bool startsWithTimeStamp(const std::string& quotedLog) {
    const auto digits = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i)
            if (i >= quotedLog.size() || quotedLog[i] < '0' || quotedLog[i] > '9') return false;
        return true;
    };
    return quotedLog.size() > 28 && quotedLog[4] == ' ' && quotedLog[8] == ' ' && quotedLog[14] == ':' &&
           digits(12, 2) && digits(15, 2) && digits(21, 4) && quotedLog.compare(25, 3, "\\r ") == 0;
}

st_FmhostProgram windowsFmhost() { return {{TELVINA_WINE_BINARY}, TELVINA_WINDOWS_FMHOST, TELVINA_WINDOWS_BUNDLE}; }

class WindowsPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(phone.port(), 0) << "simulator did not start";
        server.writeFile("phonesim.json", exampleDefinition(phone.portText(), 1));
        server.writeConfig("providerId=custom\nserverIpAddress=127.0.0.1\nserverPort=" + std::to_string(port) +
                           "\nphone 201@127.0.0.1 phonesim.json\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        fmhost = std::make_unique<FmhostProcess>("Calls", "Incoming call;Outgoing call", windowsFmhost());
    }
    void TearDown() override {
        EXPECT_EQ(fmhost->finish(), 0) << fmhost->errorOutput();
        EXPECT_TRUE(server.running()) << server.errorOutput();
    }

    std::string connect() { return fmhost->calc("Phone_Connect(\"127.0.0.1\"; " + std::to_string(port) + ")"); }
    std::string lastErrorMessage() { return fmhost->calc("Phone_Get(\"lastErrorMessage\")"); }

    // Declared in the order of start; fmhost goes first, the simulator last.
    PhoneSim phone{{"--extension", "201"}};
    ServerFixture server;
    const int port = freeTcpPort();
    std::unique_ptr<FmhostProcess> fmhost;
};

TEST_F(WindowsPlugin, IncomingCallRunsTheScriptWithTheFourLineParameter) {
    ASSERT_EQ(connect(), "0");
    ASSERT_EQ(fmhost->calc("Phone_SetScriptEvent(\"201\"; \"onIncomingCall\"; \"Incoming call\")"), "0");
    ASSERT_TRUE(phone.waitForLine("request POST /api/config", 5s)) << "monitoring did not configure the phone";
    phone.command("ring 555");
    EXPECT_EQ(fmhost->scriptsWithin(1), (std::vector<std::string>{"Calls::Incoming call \"201\\r555\\r201\\r201\""}));
    EXPECT_EQ(fmhost->calc("Phone_Disconnect"), "0");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverStatus\")"), "\"disconnected\"");
}

TEST_F(WindowsPlugin, DialReachesThePhoneAndReturnsZeroOnceItConfirms) {
    ASSERT_EQ(connect(), "0");
    ASSERT_EQ(fmhost->calc("Phone_SetScriptEvent(\"201\"; \"onCalling\"; \"Outgoing call\")"), "0");
    EXPECT_EQ(fmhost->calc("Phone_Dial(\"201\"; \"555\")"), "0");
    EXPECT_TRUE(phone.waitForLine("request GET /api/dial?number=555", 5s));
    EXPECT_EQ(fmhost->scriptsWithin(1), (std::vector<std::string>{"Calls::Outgoing call \"201\\r555\\r201\""}));
    const std::string log = fmhost->calc("Phone_Get(\"log\")");
    EXPECT_TRUE(startsWithTimeStamp(log)) << log;
    EXPECT_NE(log.find("error_ind SUCCESS MakeCall"), std::string::npos) << log;
}

// Winsock's errors and the resolver's codes read as the same numbers as on Linux, with the system's
// reasons.
TEST_F(WindowsPlugin, FailedConnectionsGiveTheirNumbersAndReasons) {
    EXPECT_EQ(fmhost->calc("Phone_Connect(\"127.0.0.1\"; " + std::to_string(freeTcpPort()) + ")"), "-1");
    EXPECT_NE(lastErrorMessage().find("refused"), std::string::npos) << lastErrorMessage();
    EXPECT_EQ(fmhost->calc("Phone_Connect(\"telvina..invalid\"; 26535)"), "2470");
    EXPECT_EQ(lastErrorMessage(), "\"Unknown host\"");
    EXPECT_EQ(fmhost->calc("Phone_Connect(\"127.0.0.1\"; \"no-such-port\")"), "-50");
    EXPECT_EQ(lastErrorMessage(), "\"Not a port number\"");
    EXPECT_EQ(fmhost->calc("Phone_Dial(\"201\"; \"555\")"), "-3256");
}

TEST_F(WindowsPlugin, TlsAndRawPatternsAreRefusedWithTheirReasons) {
    EXPECT_EQ(fmhost->calc("Phone_Version(\"platform\")"), "\"Windows\"");
    EXPECT_EQ(fmhost->calc("Phone_Set(\"serverTls\"; \"on\")"), "! 2461");
    EXPECT_EQ(lastErrorMessage(), "\"TLS is not available in this build of the plug-in\"");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverTls\")"), "\"off\"");
    EXPECT_EQ(fmhost->calc("Phone_SetScriptRawEvent(\"Delivered.*\"; \"Incoming call\")"), "2422");
    EXPECT_EQ(lastErrorMessage(), "\"Raw-event patterns are not available in this build of the plug-in\"");
    EXPECT_EQ(fmhost->calc("Phone_SetScriptRawEvent(\"\"; \"\")"), "0"); // removing is no setting
    // Without them the plug-in still connects and works.
    EXPECT_EQ(connect(), "0");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"serverStatus\")"), "\"connected\"");
}

} // namespace
} // namespace telvina::test
