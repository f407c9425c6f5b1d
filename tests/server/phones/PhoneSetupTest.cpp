// The setup run over the configuration lines: entries, definition files, reachability and the
// server's own address as each phone sees it.
#include "LoopbackSocket.h"
#include "PhoneTestSupport.h"

#include <gtest/gtest.h>

namespace telvina {

using namespace telvina::test;

namespace {

std::string definition(const std::string& port) {
    return R"({"port": ")" + port + R"(", "protocol": "HTTP",
               "makeCall": {"method": "GET", "resource": "/dial?to=$destinationNumber&back=$serverUrl"}})";
}

struct SetupRun {
    st_PhoneWorkspace workspace;
    cPhoneRegistry::Builder builder{workspace.logWriter};
    Config config;
    std::string logAddress = "0.0.0.0";

    SetupRun() {
        config.serverIpAddress = "192.0.2.1";
        config.serverPort = "26600";
    }
    bool run(const std::vector<std::string>& lines) {
        return handlePhonesSetup(lines, builder, workspace.folder.dir(), config, logAddress);
    }
    size_t count(const std::string& needle) const {
        const std::string log = workspace.log();
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }
};

TEST(PhoneSetup, WithoutPhoneEntriesSucceeds) {
    SetupRun setup;
    EXPECT_TRUE(setup.run({"serverPort=26600", "# phone 201 x.json"}));
    EXPECT_TRUE(setup.builder.phones.empty());
}

TEST(PhoneSetup, BarePhoneLineNamesNoReadableDefinition) {
    SetupRun setup;
    EXPECT_FALSE(setup.run({"phone"}));
    EXPECT_TRUE(setup.builder.phones.empty());
}

// A bad entry costs only its own phone: the run goes on, says which entry failed and why, and
// reports the failure at its end.
TEST(PhoneSetup, UnreadableDefinitionCostsOnlyItsOwnPhone) {
    SetupRun setup;
    const std::string closedPort = std::to_string(freeTcpPort());
    setup.workspace.folder.writeFile("good.json", definition(closedPort));
    setup.workspace.folder.writeFile("bad.json", R"({"port": 80})");
    setup.workspace.folder.writeFile("syntax.json", "// first line\n{\"port\": \"80\",, }");
    setup.workspace.folder.writeFile("empty.json", "");
    EXPECT_FALSE(setup.run({"phone 201@127.0.0.1 good.json", "phone 202@127.0.0.1 bad.json",
                            "phone 203@127.0.0.1 good.json", "phone 204@127.0.0.1 syntax.json",
                            "phone 205@127.0.0.1 empty.json", "phone 206@127.0.0.1 folder/"}));
    for (const char* extension : {"201", "203"}) EXPECT_EQ(setup.builder.phones.count(extension), 1u) << extension;
    for (const char* extension : {"202", "204", "205", "206"})
        EXPECT_EQ(setup.builder.phones.count(extension), 0u) << extension;
    const std::string dir = setup.workspace.folder.dir();
    const std::string lines[] = {
        "[ERROR] Phone 202 not set up: " + dir + "bad.json: Value of \"port\" is not a string",
        "[ERROR] Phone 204 not set up: " + dir +
            "syntax.json: syntax error at line 2, column 15: Missing '}' or object member name",
        "[ERROR] Phone 205 not set up: " + dir + "empty.json: the file is empty",
    };
    for (const std::string& line : lines)
        EXPECT_EQ(setup.count("[Address: 0.0.0.0]" + line + "\n"), 1u) << line << setup.workspace.log();
    EXPECT_EQ(setup.count("[ERROR] Phone 206 not set up: "), 1u);
    // 201 and 203 are not reachable: they stay registered, and the log says which and why.
    for (const char* extension : {"201", "203"})
        EXPECT_EQ(setup.count(std::string("[Address: 127.0.0.1][WARNING] Phone ") + extension +
                              " cannot be reached at 127.0.0.1 port " + closedPort + ": Connection refused.\n"),
                  1u)
            << extension << setup.workspace.log();
}

// An entry that names no phone is refused with its extension and the reason, and nothing is
// contacted for it (an entry without an address once went to 0.0.0.EXTENSION).
TEST(PhoneSetup, EntryWithoutAddressExtensionOrFileIsRefused) {
    SetupRun setup;
    setup.workspace.folder.writeFile("p.json", definition(std::to_string(freeTcpPort())));
    const std::pair<const char*, const char*> refused[] = {
        {"phone 206 p.json",
         "Phone 206 not set up: the entry names no address: write the phone's address after "
         "the extension and an '@'."},
        {"phone 207@ p.json", "Phone 207 not set up: the entry names no address"},
        {"phone @127.0.0.1 p.json", "Phone entry \"@127.0.0.1\" not set up: the entry names no extension."},
        {"phone 208@127.0.0.1", "Phone 208 not set up: the entry names no definition file."},
        {"phone 209@127.0.0.1:0 p.json", "Phone 209 not set up: the entry's port \"0\" is not a port from 1 to 65535."},
        {"phone 210@127.0.0.1:http p.json", "Phone 210 not set up: the entry's port \"http\" is not a port"},
        {"phone 211@:8080 p.json", "Phone 211 not set up: the entry names no address before its port."},
        {"phone 212@[::1 p.json",
         "Phone 212 not set up: the entry's address \"[::1\" holds no IPv6 address in brackets."},
        {"phone 213@[127.0.0.1]:80 p.json",
         "Phone 213 not set up: the entry's address \"[127.0.0.1]:80\" holds no IPv6 address in brackets."},
        {"phone 214@[::1]8080 p.json",
         "Phone 214 not set up: the entry's address \"[::1]8080\" has \"8080\" after its brackets, not a port."},
        {"phone 215@[::1]:65536 p.json", "Phone 215 not set up: the entry's port \"65536\" is not a port"},
        {"phone 216@[]:80 p.json", "Phone 216 not set up: the entry's address \"[]:80\" holds no IPv6 address"},
    };
    std::vector<std::string> lines{"phone 201@127.0.0.1 p.json"};
    for (const auto& [line, message] : refused) lines.push_back(line);
    EXPECT_FALSE(setup.run(lines));
    EXPECT_EQ(setup.builder.phones.size(), 1u);
    EXPECT_EQ(setup.builder.phones.count("201"), 1u);
    for (const auto& [line, message] : refused)
        EXPECT_EQ(setup.count(std::string("[Address: 0.0.0.0][ERROR] ") + message), 1u)
            << line << setup.workspace.log();
    EXPECT_EQ(setup.count("cannot be reached"), 1u) << "only 201 is contacted";
}

TEST(PhoneSetup, SurplusEntryFieldsAreIgnoredWithAWarning) {
    SetupRun setup;
    setup.workspace.folder.writeFile("p.json", definition(std::to_string(freeTcpPort())));
    EXPECT_TRUE(setup.run({"phone 201@127.0.0.1 p.json admin secret extra"}));
    EXPECT_EQ(setup.builder.phones.at("201").password, "secret");
    EXPECT_EQ(setup.count("[WARNING] Phone entry of 201 has more than four fields"), 1u);
}

// A port in the entry is the phone's own, before the definition's: one definition serves phones on
// several ports. An IPv6 address names no port this way.
TEST(PhoneSetup, PortInTheEntryOverridesTheDefinitionsPort) {
    SetupRun setup;
    setup.config.serverIpAddress = "";
    LoopbackListener phone(AF_INET);
    ASSERT_TRUE(phone.ok());
    const std::string closedPort = std::to_string(freeTcpPort());
    setup.workspace.folder.writeFile("p.json", definition(closedPort));
    ASSERT_TRUE(setup.run(
        {"phone 201@127.0.0.1:" + phone.portText() + " p.json", "phone 202@127.0.0.1 p.json", "phone 203@::1 p.json"}));
    const cPhoneRegistry::st_PhoneSettings& own = setup.builder.phones.at("201");
    EXPECT_EQ(own.ipAddress, "127.0.0.1");
    EXPECT_EQ(own.port, phone.portText());
    // Read again with the learnt report address, it keeps the entry's port.
    EXPECT_EQ(own.makeCall.resource, "/dial?to=$destinationNumber&back=127.0.0.1:26600");
    EXPECT_EQ(setup.builder.phones.at("202").port, closedPort);
    EXPECT_EQ(setup.builder.phones.at("203").ipAddress, "::1");
    EXPECT_EQ(setup.count("Phone set"), 1u) << setup.workspace.log();
}

// An IPv6 address in brackets may be followed by the phone's port; the phone is reached there, and
// its report address is a URL's host, in brackets too.
TEST(PhoneSetup, Ipv6AddressInBracketsMayNameItsPort) {
    SetupRun setup;
    setup.config.serverIpAddress = "";
    LoopbackListener phone(AF_INET6);
    if (!phone.ok()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    setup.workspace.folder.writeFile("p.json", definition(std::to_string(freeTcpPort())));
    ASSERT_TRUE(setup.run({"phone 201@[::1]:" + phone.portText() + " p.json", "phone 202@[::1] p.json"}));
    const cPhoneRegistry::st_PhoneSettings& own = setup.builder.phones.at("201");
    EXPECT_EQ(own.ipAddress, "::1");
    EXPECT_EQ(own.port, phone.portText());
    EXPECT_EQ(own.makeCall.resource, "/dial?to=$destinationNumber&back=[::1]:26600");
    EXPECT_EQ(setup.builder.phones.at("202").ipAddress, "::1");
    EXPECT_NE(setup.builder.phones.at("202").port, phone.portText());
    EXPECT_EQ(setup.count("Phone set"), 1u) << setup.workspace.log();
}

// Without serverIpAddress each phone reports to the address through which it reaches this server:
// that of the connection to it, or the routing's choice when it does not answer. No phone moves
// another phone's address, and the run never starts again.
TEST(PhoneSetup, EachPhoneGetsTheAddressThroughWhichItReachesThisServer) {
    SetupRun setup;
    setup.config.serverIpAddress = "";
    LoopbackListener v4(AF_INET), v6(AF_INET6);
    ASSERT_TRUE(v4.ok());
    setup.workspace.folder.writeFile("v4.json", definition(v4.portText()));
    setup.workspace.folder.writeFile("v6.json", definition(v6.portText()));
    setup.workspace.folder.writeFile("off.json", definition(std::to_string(freeTcpPort())));
    std::vector<std::string> lines{"phone 201@127.0.0.1 v4.json", "phone 203@127.0.0.1 off.json"};
    if (v6.ok()) lines.push_back("phone 202@[::1] v6.json");
    ASSERT_TRUE(setup.run(lines));
    std::vector<std::pair<std::string, std::string>> expected{{"201", "127.0.0.1:26600"}, {"203", "127.0.0.1:26600"}};
    if (v6.ok()) expected.emplace_back("202", "[::1]:26600");
    for (const auto& [extension, serverUrl] : expected) {
        EXPECT_EQ(setup.builder.phones.at(extension).makeCall.resource, "/dial?to=$destinationNumber&back=" + serverUrl)
            << extension;
        EXPECT_EQ(setup.count("[INFO] Phone " + extension + " reaches this server through "), 1u) << extension;
    }
    EXPECT_EQ(setup.count("Phone set"), v6.ok() ? 2u : 1u);
    EXPECT_EQ(setup.count("Removing phone"), 0u);
    EXPECT_EQ(setup.config.serverIpAddress, "");
    EXPECT_EQ(setup.logAddress, "0.0.0.0");
}

// serverIpAddress, where set, is every phone's report address, whatever address reaches the phone.
TEST(PhoneSetup, ConfiguredServerAddressIsEveryPhonesReportAddress) {
    SetupRun setup;
    LoopbackListener phone(AF_INET);
    ASSERT_TRUE(phone.ok());
    setup.workspace.folder.writeFile("p.json", definition(phone.portText()));
    setup.workspace.folder.writeFile("off.json", definition(std::to_string(freeTcpPort())));
    ASSERT_TRUE(setup.run({"phone 200@127.0.0.1 p.json", "phone 201@127.0.0.1 off.json"}));
    for (const char* extension : {"200", "201"}) {
        EXPECT_EQ(setup.builder.phones.at(extension).makeCall.resource,
                  "/dial?to=$destinationNumber&back=192.0.2.1:26600")
            << extension;
        EXPECT_EQ(setup.builder.phones.at(extension).serverAddress, "192.0.2.1") << extension;
    }
    EXPECT_EQ(setup.count("[Address: 0.0.0.0]Phone set"), 1u);
    EXPECT_EQ(setup.count("reaches this server through"), 0u);
    EXPECT_EQ(setup.config.serverIpAddress, "192.0.2.1");
}

} // namespace

} // namespace telvina
