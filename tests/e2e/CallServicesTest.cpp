// The call-control services from the database's side: the plug-in loaded in fmhost calls each
// service function against the real server, which drives the desk-phone simulator with the shipped
// simulator definition (examples/phonesim.json), and the script events of the lines that confirm
// them run. A second extension's definition has none of the services.
#include "FmhostProcess.h"
#include "PhoneSim.h"
#include "ServerFixture.h"

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;

namespace telvina::test {
namespace {

const char* const kScripts = "Incoming;Calling;Conference;Deflect;Do Not Disturb;Forwarding";

// A phone of extension 202 that knows only how to dial: every service is unknown to it.
std::string dialOnlyDefinition(const std::string& phonePort) {
    return "{\"port\": \"" + phonePort +
           "\", \"protocol\": \"HTTP\", \"makeCall\": {\"method\": \"GET\", \"resource\": "
           "\"/api/dial?number=$destinationNumber\", \"content_type\": \"\", \"accept\": \"\", \"body\": \"\", "
           "\"response_timeout\": 1}}";
}

class CallServices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(phone.port(), 0) << "simulator did not start";
        // Each confirmation is awaited for one second instead of two.
        const std::string definition = exampleDefinition(phone.portText(), 1);
        ASSERT_FALSE(definition.empty()) << "examples/phonesim.json no longer uses port 8201";
        server.writeFile("phonesim.json", definition);
        server.writeFile("dialonly.json", dialOnlyDefinition(phone.portText()));
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
            "\nproviderProtocol=HTTP\nserverIpAddress=127.0.0.1\nserverPort=" + std::to_string(port) +
            "\nphone 201@127.0.0.1 phonesim.json\nphone 202@127.0.0.1 dialonly.json\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        fmhost = std::make_unique<FmhostProcess>("Calls", kScripts);
        ASSERT_EQ(fmhost->calc("Phone_Connect(\"127.0.0.1\"; " + std::to_string(port) + ")"), "0");
        const std::pair<const char*, const char*> scripts[] = {
            {"onIncomingCall", "Incoming"},       {"onCalling", "Calling"},
            {"onConference", "Conference"},       {"onDeflect", "Deflect"},
            {"onDoNotDisturb", "Do Not Disturb"}, {"onForwarding", "Forwarding"}};
        for (const auto& [event, script] : scripts)
            ASSERT_EQ(fmhost->calc("Phone_SetScriptEvent(\"201\"; " + literal(event) + "; " + literal(script) + ")"),
                      "0")
                << event;
        ASSERT_TRUE(phone.waitForLine("request POST /api/config")) << "monitoring did not configure the phone";
    }

    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        EXPECT_EQ(fmhost->finish(), 0) << fmhost->errorOutput();
        EXPECT_FALSE(holdsSanitizerReport(fmhost->errorOutput())) << fmhost->errorOutput();
        EXPECT_FALSE(holdsSanitizerReport(server.errorOutput())) << server.errorOutput();
    }

    // Every request of the server that the simulator has recorded so far, but the phone checks,
    // which come when they are due.
    std::vector<std::string> phoneRequests() {
        phone.command(""); // every line before its answer has arrived
        std::vector<std::string> requests;
        for (const std::string& line : phone.lines())
            if (line.rfind("request GET /api/", 0) == 0 && line != "request GET /api/status")
                requests.push_back(line.substr(8));
        return requests;
    }

    // Declared in the order of start; the server and fmhost go first.
    PhoneSim phone{{"--extension", "201"}};
    ServerFixture server;
    const int port = freeTcpPort();
    std::unique_ptr<FmhostProcess> fmhost;
};

// Each function in turn on one phone, as a user at a desk would use them: the request the phone
// got, the function's result once the phone confirmed, and the scripts the confirming lines ran.
TEST_F(CallServices, EachFunctionReachesThePhoneAndItsEventRunsItsScript) {
    struct st_Step {
        const char* phoneCommand; // the user at the phone first, when not empty
        std::string calculation;  // empty: none
        const char* request;      // the request the phone gets; empty: none
        std::vector<std::string> scripts;
    };
    const st_Step steps[] = {
        {"", "Phone_SetDoNotDisturb(\"201\"; 1)", "GET /api/dnd?state=on", {"Calls::Do Not Disturb \"201\\ron\""}},
        {"",
         "Phone_SetDoNotDisturb(\"201\"; \"off\")",
         "GET /api/dnd?state=off",
         {"Calls::Do Not Disturb \"201\\roff\""}},
        {"",
         "Phone_SetForwarding(\"201\"; \"busy\"; \"555\")",
         "GET /api/forward?type=busy&number=555",
         {"Calls::Forwarding \"201\\rbusy\\r555\""}},
        {"",
         "Phone_SetForwarding(\"201\"; \"Busy\"; \"\")",
         "GET /api/unforward?type=busy",
         {"Calls::Forwarding \"201\\rbusy\\roff\""}},
        // The user at the phone switches them too.
        {"dnd on", "", "", {"Calls::Do Not Disturb \"201\\ron\""}},
        {"forward 777", "", "", {"Calls::Forwarding \"201\\runknown\\r777\""}},
        {"forward off", "", "", {"Calls::Forwarding \"201\\runknown\\roff\""}},
        {"dnd off", "", "", {"Calls::Do Not Disturb \"201\\roff\""}},
        {"ring 555", "", "", {"Calls::Incoming \"201\\r555\\r201\\r201\""}},
        {"", "Phone_Deflect(\"201\"; \"304\")", "GET /api/deflect?number=304", {"Calls::Deflect \"201\\r201\\r304\""}},
        {"ring 556", "Phone_Answer(\"201\")", "GET /api/answer", {"Calls::Incoming \"201\\r556\\r201\\r201\""}},
        {"", "Phone_SendDigits(\"201\"; \"12*#\")", "GET /api/digits?digits=12%2A%23", {}},
        {"", "Phone_Consult(\"201\"; \"303\")", "GET /api/consult?number=303", {"Calls::Calling \"201\\r303\\r201\""}},
        {"", "Phone_Alternate(\"201\")", "GET /api/alternate", {}},
        {"", "Phone_Alternate(\"201\")", "GET /api/alternate", {}},
        {"", "Phone_Reconnect(\"201\")", "GET /api/reconnect", {}},
        {"", "Phone_Consult(\"201\"; \"305\")", "GET /api/consult?number=305", {"Calls::Calling \"201\\r305\\r201\""}},
        {"", "Phone_Conference(\"201\")", "GET /api/conference", {"Calls::Conference \"201\\r201\\r556\\r305\""}},
        {"", "Phone_Transfer(\"201\"; \"306\")", "GET /api/transfer?number=306", {}},
    };
    std::size_t seen = phoneRequests().size();
    for (const st_Step& step : steps) {
        const std::string name = step.calculation.empty() ? step.phoneCommand : step.calculation;
        if (*step.phoneCommand) phone.command(step.phoneCommand);
        if (!step.calculation.empty()) {
            EXPECT_EQ(fmhost->calc(step.calculation), "0") << name;
        }
        const std::vector<std::string> requests = phoneRequests();
        const std::vector<std::string> expected =
            *step.request ? std::vector<std::string>{step.request} : std::vector<std::string>{};
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(seen), requests.end()),
                  expected)
            << name;
        seen = requests.size();
        EXPECT_EQ(fmhost->scriptsWithin(step.scripts.size()), step.scripts) << name;
    }
    EXPECT_TRUE(fmhost->scriptsWithin(1, 300ms).empty()); // nothing ran twice
}

// What the server answers instead of a confirmation becomes the function's result and last error.
TEST_F(CallServices, RefusalsOfTheServerAreTheResult) {
    struct st_Case {
        const char* calculation;
        const char* result;
        const char* message;
    };
    const st_Case cases[] = {
        {"Phone_Conference(\"202\")", "2441", "STLI: Invalid device feature"},
        {"Phone_SetForwarding(\"202\"; \"busy\"; \"555\")", "2441", "STLI: Invalid device feature"},
        {"Phone_SendDigits(\"201\"; \"12a\")", "2438", "STLI: Invalid parameter"},
        {"Phone_SetForwarding(\"201\"; \"always\"; \"555\")", "2440", "STLI: Invalid forwarding feature"},
        {"Phone_Transfer(\"201\"; \"3 03\")", "2438", "STLI: Invalid parameter"},
    };
    const std::size_t before = phoneRequests().size();
    for (const st_Case& c : cases) {
        EXPECT_EQ(fmhost->calc(c.calculation), c.result) << c.calculation;
        EXPECT_EQ(fmhost->calc("Phone_Get(\"lastErrorMessage\")"), literal(c.message)) << c.calculation;
    }
    EXPECT_EQ(phoneRequests().size(), before); // none of them reached a phone

    // A phone that does what it is asked but never reports it.
    phone.command("silent on");
    EXPECT_EQ(fmhost->calc("Phone_SetDoNotDisturb(\"201\"; \"on\")"), "2433");
    EXPECT_EQ(fmhost->calc("Phone_Get(\"lastErrorMessage\")"), "\"STLI: Unavailable request\"");
    EXPECT_EQ(phoneRequests().size(), before + 1);
    EXPECT_TRUE(fmhost->scriptsWithin(1, 300ms).empty());
}

} // namespace
} // namespace telvina::test
