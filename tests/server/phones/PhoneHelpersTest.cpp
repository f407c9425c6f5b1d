// The pure helpers of the registry: line splitting, record comparison and the sender check of
// notifications.
#include "PhoneTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace telvina {

using namespace telvina::test;
using Request = cPhoneRegistry::st_HttpRequestOptions;
using Settings = cPhoneRegistry::st_PhoneSettings;

namespace {

// Calls the registry's helpers with literal input and compares what they return, with no phone and
// no network connection involved. The first tests cover functions that work on text alone:
// splitting a request line, naming a command, cutting out an extension and deriving a device kind.
// The later ones compare settings records, then build small registries from phone tables to check
// senders, logging, replacement and subscriptions. Tests that need a registry make their own
// workspace and registry, so no state passes between them.
TEST(RequestLine, SplitsAtSingleBlanksAndDropsTheLineEnd) {
    // Two blanks in a row give an empty token, and so does a blank before the line end. The line
    // end is dropped by count, not by content: the last token loses two characters, so "5\n"
    // becomes empty while "5" alone is kept.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"MakeCall 201 555\r\n", {"MakeCall", "201", "555"}},
        {"AnswerCall 201\r\n", {"AnswerCall", "201"}},
        {"MakeCall 201  555\r\n", {"MakeCall", "201", "", "555"}},
        {"HoldCall 201 \r\n", {"HoldCall", "201", ""}},
        {"MakeCall 201 5\n", {"MakeCall", "201", ""}},
        {"MakeCall 201 5", {"MakeCall", "201", "5"}}, // too short to lose two characters
        {"RetrieveCall\r\n", {"RetrieveCall"}},
    };
    for (const auto& [line, tokens] : cases) EXPECT_EQ(cPhoneRegistry::parseMessage(line), tokens) << line;
}

// A name in other case or with a letter added gives none. So does MonitorStart, which is a command
// but not one of these simple requests.
TEST(RequestLine, CommandNamesMatchExactly) {
    const std::pair<std::string, ePhoneRequest> cases[] = {
        {"MakeCall", ePhoneRequest::makeCall},
        {"AnswerCall", ePhoneRequest::answerCall},
        {"ClearConnection", ePhoneRequest::clearConnection},
        {"TransferCall", ePhoneRequest::transferCall},
        {"HoldCall", ePhoneRequest::holdCall},
        {"RetrieveCall", ePhoneRequest::retrieveCall},
        {"makecall", ePhoneRequest::none},
        {"MakeCallX", ePhoneRequest::none},
        {"MonitorStart", ePhoneRequest::none},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(simpleRequestNamed(name), kind) << name;
}

// Takes what follows the first blank and drops two characters at the end without looking at them:
// "201\n" gives "20". Later blanks stay in the result, and a line without a blank comes back whole
// but for its end.
TEST(RequestLine, MonitorExtensionIsTheRestWithoutTheLineEnd) {
    EXPECT_EQ(cPhoneRegistry::monitorExtension("MonitorStart 201\r\n"), "201");
    EXPECT_EQ(cPhoneRegistry::monitorExtension("MonitorStart 201\n"), "20");
    EXPECT_EQ(cPhoneRegistry::monitorExtension("MonitorStop 201 x\r\n"), "201 x");
    EXPECT_EQ(cPhoneRegistry::monitorExtension("MonitorStart\r\n"), "MonitorStart");
    EXPECT_EQ(stli::replyLine(stli::eReplyCode::noDevice, stli::eCommand::monitorStart),
              "error_ind NODEVICE MonitorStart\r\n");
}

// Takes the part after the last slash and drops a final .json in any case; nothing left gives
// "unknown". Blanks, control characters and parentheses each become one underscore, so
// "Desk\t(v2)" gives "Desk__v2_". That keeps the kind one word inside the parentheses of a
// DeviceInformation line. UTF-8 letters pass unchanged.
TEST(DeviceKind, IsTheDefinitionFileNameAsOneWord) {
    const std::pair<std::string, std::string> cases[] = {
        {"/srv/telvina/server/yealink.json", "yealink"},
        {"snom.JSON", "snom"},
        {"/srv/models/Desk\t(v2).json", "Desk__v2_"},
        {"/srv/line\r\nbreak.json", "line__break"},
        {"/srv/phone.json.bak", "phone.json.bak"},
        {"/srv/.json", "unknown"},
        {"/srv/", "unknown"},
        {"caf\xc3\xa9.json", "caf\xc3\xa9"},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(deviceKindOf(path), kind) << path;
}

// Each case changes one field of a copy; every change must count as a difference.
TEST(Records, EveryFieldTakesPartInTheComparison) {
    Settings base;
    base.ipAddress = "10.0.0.5";
    // One entry has to be here, because a case below edits actionList[0].
    base.actionList = {Request{"POST", "/cfg", "", "", "a=1&", 0}};
    // The six requests each have a different field changed, so the table covers every request and
    // every request field without all their combinations. A new settings field needs its own row
    // here.
    const std::vector<std::pair<const char*, std::function<void(Settings&)>>> changes = {
        {"ipAddress", [](Settings& s) { s.ipAddress = "10.0.0.6"; }},
        {"port", [](Settings& s) { s.port = "81"; }},
        {"protocol", [](Settings& s) { s.tls.protocol = "HTTPS"; }},
        {"sslVerificationFilename", [](Settings& s) { s.tls.verificationFile = "x.pem"; }},
        {"sslVerificationPath", [](Settings& s) { s.tls.verificationPath = "/etc"; }},
        {"minProtocolVersion", [](Settings& s) { s.tls.minProtocolVersion = 772; }},
        {"verifyDepth", [](Settings& s) { s.tls.verifyDepth = 2; }},
        {"makeCall.method", [](Settings& s) { s.makeCall.method = "GET"; }},
        {"answerCall.resource", [](Settings& s) { s.answerCall.resource = "/a"; }},
        {"clearConnection.contentType", [](Settings& s) { s.clearConnection.contentType = "text/plain"; }},
        {"transferCall.accept", [](Settings& s) { s.transferCall.accept = "*/*"; }},
        {"holdCall.body", [](Settings& s) { s.holdCall.body = "b"; }},
        {"retrieveCall.responseTimeout", [](Settings& s) { s.retrieveCall.responseTimeout = 1; }},
        {"username", [](Settings& s) { s.username = "admin"; }},
        {"password", [](Settings& s) { s.password = "secret"; }},
        {"kind", [](Settings& s) { s.kind = "snom"; }},
        {"actionList entry", [](Settings& s) { s.actionList[0].body = "a=2&"; }},
        {"actionList length", [](Settings& s) { s.actionList.push_back(Request{}); }},
    };
    Settings same = base;
    // The operator takes a pointer but compares contents: a copy at another address is no
    // difference. Without this check, an operator that returned true every time would pass the
    // loop.
    EXPECT_FALSE(base != &same);
    for (const auto& [field, change] : changes) {
        Settings other = base;
        change(other);
        EXPECT_TRUE(base != &other) << field;
    }
}

// Returns true for equal lists, the opposite sense of the != above. The same entries in another
// order, or fewer of them, count as different.
TEST(Records, ActionListsCompareByPosition) {
    Settings settings;
    const Request a{"GET", "/a", "", "", "", 0}, b{"GET", "/b", "", "", "", 0};
    settings.actionList = {a, b};
    EXPECT_TRUE(settings.compareActionList({a, b}));
    EXPECT_FALSE(settings.compareActionList({b, a}));
    EXPECT_FALSE(settings.compareActionList({a}));
}

TEST(Notifications, OnlyThePhoneOrThisMachineMaySendThem) {
    Settings byAddress;
    byAddress.ipAddress = "192.0.2.7";
    Settings byName;
    byName.ipAddress = "localhost";
    Settings byIpv6;
    byIpv6.ipAddress = "2001:db8::7";
    // Declared before the registry that gets its log writer, and so destroyed after it.
    st_PhoneWorkspace workspace;
    cPhoneRegistry registry(cPhoneRegistry::PhoneTable{{"201", byAddress}, {"202", byName}, {"203", byIpv6}},
                            workspace.logWriter);
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"201", "192.0.2.7", true},       {"201", "::ffff:192.0.2.7", true},
        {"201", "192.0.2.8", false},      {"201", "127.0.0.1", true},
        {"201", "127.1.2.3", true},       {"201", "::1", true},
        {"202", "192.0.2.7", false},      {"999", "192.0.2.7", false}, // not a configured phone: only this machine
        {"999", "127.0.0.1", true},       {"201", "", false},
        {"201", "not an address", false}, {"203", "2001:db8:0:0::7", true},
        {"203", "2001:db8::8", false},    {"201", "2001:db8::7", false},
    };
    for (const auto& [extension, sender, trusted] : cases)
        EXPECT_EQ(registry.isTrustedSender(extension, sender), trusted) << extension << " from " << sender;
}

// Parameter texts come from any sender; none of their line breaks may start a line of the log.
TEST(Notifications, LineBreaksInWhatIsLoggedStayInsideTheLogLine) {
    st_PhoneWorkspace workspace;
    Settings phone;
    phone.ipAddress = "192.0.2.7";
    cPhoneRegistry registry(cPhoneRegistry::PhoneTable{{"201", phone}}, workspace.logWriter);
    // Three ways into the log: a notification with missing parameters, one for an extension that
    // is no configured phone, and one from a sender that is not the phone's. A raw "\n" is logged
    // as %0A, and a %0A already in the text shows up as %0A too.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"extension=201&action=x\n[forged] one", "127.0.0.1",
         "[Address: 127.0.0.1][WARNING] Notification without one of extension, action, local and remote; ignored: "
         "\"extension=201&action=x%0A[forged] one\""},
        {"extension=777&action=a&local=1&remote=2&x\r\n[forged]=two", "127.0.0.1",
         " sent to client(s); 777 is not a configured phone."},
        {"extension=201%0A[forged]three&action=a&local=1&remote=2", "192.0.2.8",
         "Notification for 201%0A[forged]three from"},
    };
    for (const auto& [text, sender, logged] : cases) registry.parseAndSend(text, sender);
    const std::string log = workspace.log();
    for (const auto& [text, sender, logged] : cases) EXPECT_NE(log.find(logged), std::string::npos) << text;
    std::istringstream lines(log);
    // A line break let through would start a line with "[forged]", which fails the test for "[2"
    // at the start.
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("[2", 0), 0u) << line;
}

TEST(Registry, ReplacePhoneReplacesOrAdds) {
    Settings first;
    first.ipAddress = "10.0.0.5";
    st_PhoneWorkspace workspace;
    cPhoneRegistry registry(cPhoneRegistry::PhoneTable{{"201", first}}, workspace.logWriter);
    Settings changed = first;
    changed.port = "8080";
    registry.replacePhone("201", changed);
    registry.replacePhone("202", first);
    // Has to stop the test on failure, as the next line dereferences the result.
    ASSERT_TRUE(registry.findPhone("201"));
    EXPECT_EQ(registry.findPhone("201")->port, "8080");
    EXPECT_TRUE(registry.findPhone("202"));
    EXPECT_FALSE(registry.findPhone("203"));
}

// Several connections can subscribe to one extension, and each entry is removed for its own
// connection only.
TEST(Registry, SubscriberEntriesPerConnection) {
    st_PhoneWorkspace workspace;
    cPhoneRegistry registry(cPhoneRegistry::PhoneTable{}, workspace.logWriter);
    // Made without a real connection behind them: the test only needs two different addresses. The
    // shared pointers keep a and b valid to its end.
    const auto first = std::make_shared<cClientConnection>(nullptr, -1);
    const auto second = std::make_shared<cClientConnection>(nullptr, -1);
    cClientConnection* a = first.get();
    cClientConnection* b = second.get();
    registry.setSubscriber("201", a);
    registry.setSubscriber("201", a);
    registry.setSubscriber("202", a);
    registry.setSubscriber("201", b);
    auto extensions = registry.getExtensions(a);
    // Sorted so that the comparison does not depend on the order in which the registry returns
    // them.
    std::sort(extensions.begin(), extensions.end());
    // The second entry of a for 201 is not made: one connection holds one entry per extension.
    EXPECT_EQ(extensions, (std::vector<std::string>{"201", "202"}));
    EXPECT_TRUE(registry.unsetSubscriber("201", a));
    EXPECT_EQ(registry.getExtensions(a), std::vector<std::string>{"202"});
    EXPECT_EQ(registry.getExtensions(b), std::vector<std::string>{"201"});
    // The result tells whether anyone held the extension at the call, not whether a did. The entry
    // of b survives, so the next call also returns true, and only the last finds nobody and
    // returns false.
    EXPECT_TRUE(registry.unsetSubscriber("201", a)); // b still holds 201
    EXPECT_TRUE(registry.unsetSubscriber("201", b));
    EXPECT_FALSE(registry.unsetSubscriber("201", b));
}

} // namespace

} // namespace telvina
