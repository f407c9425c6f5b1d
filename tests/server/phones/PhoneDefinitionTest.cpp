// Reading phone definitions and phone entries into a Builder.
#include "PhoneTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace telvina {

using namespace telvina::test;
using Request = cPhoneRegistry::st_HttpRequestOptions;
using Settings = cPhoneRegistry::st_PhoneSettings;

namespace {

struct DefinitionCase {
    const char* name;
    const char* text;
    bool readable;
    // Left null in the rows that must be refused, so it may be called only after the definition
    // was read.
    std::function<void(const Settings&)> check; // for readable definitions
};

// Deeper than the JSON reader's stack limit, which makes it throw rather than fail.
const std::string deepNesting = R"({"protocol": )" + std::string(5000, '[');

// GoogleTest finds this function through the type of its argument and shows the row's name in
// messages, where it would otherwise print the raw bytes of the struct.
void PrintTo(const DefinitionCase& c, std::ostream* out) { *out << c.name; }

// The last row keeps a pointer into deepNesting, so that string has to be defined above this
// table: objects in one file are initialised in the order of their definitions. The rows' texts
// are plain pointers and own nothing.
const DefinitionCase definitionCases[] = {
    {"AllFieldsOfARequest",
     R"({"port": "8080", "protocol": "HTTP",
         "makeCall": {"method": "GET", "resource": "/dial?n=$destinationNumber", "content_type": "text/plain",
                      "accept": "*/*", "body": "x", "response_timeout": 3}})",
     true,
     [](const Settings& s) {
         EXPECT_EQ(s.port, "8080");
         EXPECT_EQ(s.tls.protocol, "HTTP");
         // The values stand in the order method, resource, content type, accept, body and timeout.
         // $destinationNumber is still in the resource, since reading a definition does not fill
         // it in.
         EXPECT_FALSE(s.makeCall != (Request{"GET", "/dial?n=$destinationNumber", "text/plain", "*/*", "x", 3}));
     }},
    {"AbsentKeysReadEmpty", R"({"answerCall": {"method": "GET"}})", true,
     [](const Settings& s) {
         EXPECT_EQ(s.port, "");
         // An absent request equals a default one, so reading succeeds and leaves no other sign in
         // the request that the key was missing.
         EXPECT_FALSE(s.makeCall != Request{});
         EXPECT_FALSE(s.answerCall != (Request{"GET", "", "", "", "", 0}));
         EXPECT_TRUE(s.actionList.empty());
     }},
    {"CommentsAccepted", "// a phone\n{\"port\": \"80\" /* plain */}", true,
     [](const Settings& s) { EXPECT_EQ(s.port, "80"); }},
    {"AutoConfigurationInByteOrder",
     R"({"monitorAutoConfiguration": {"2": {"resource": "/two"}, "10": {"resource": "/ten"}, "B": {"resource": "/B"},
                                      "a": {"resource": "/a"}}})",
     true,
     [](const Settings& s) {
         // The keys are compared as text: "10" comes before "2" because "1" sorts before "2", and
         // capitals come before small letters. Keys meant to run in number order need equal
         // lengths, such as "02" and "10". The assertion ends the check before an index could go
         // past the list.
         ASSERT_EQ(s.actionList.size(), 4u);
         EXPECT_EQ(s.actionList[0].resource, "/ten");
         EXPECT_EQ(s.actionList[1].resource, "/two");
         EXPECT_EQ(s.actionList[2].resource, "/B");
         EXPECT_EQ(s.actionList[3].resource, "/a");
     }},
    {"FormBodySortedEncodedWithNumber",
     R"({"monitorAutoConfiguration": {"set": {"method": "POST", "resource": "/cfg/$number",
                                              "body": {"b": "x y", "a": "$number/$number"},
                                              "response_timeout": 9}}})",
     true,
     [](const Settings& s) {
         ASSERT_EQ(s.actionList.size(), 1u);
         // A body given as an object becomes a form: keys sorted, $number replaced by the
         // extension 201, values percent-encoded, and "&" after every pair, the last one included.
         // So the slash between the two numbers turns into %2F and the blank into %20.
         EXPECT_EQ(s.actionList[0].body, "a=201%2F201&b=x%20y&");
         // The placeholder is filled in for the form body only; the resource keeps it after
         // reading.
         EXPECT_EQ(s.actionList[0].resource, "/cfg/$number");
         // The 9 in the text is not taken over for an automatic configuration entry, unlike the
         // response_timeout of a call request.
         EXPECT_EQ(s.actionList[0].responseTimeout, 0u);
     }},
    {"StringBodyKeptAsWritten", R"({"monitorAutoConfiguration": {"set": {"body": "n=$number&u=a b"}}})", true,
     [](const Settings& s) {
         ASSERT_EQ(s.actionList.size(), 1u);
         // A body given as a string is neither encoded nor filled in, so its author has to write
         // it in the form in which the phone expects it.
         EXPECT_EQ(s.actionList[0].body, "n=$number&u=a b");
     }},
    {"ServicesByKindWithTheirForwardingTypes",
     R"({"doNotDisturbOn": {"method": "GET", "resource": "/dnd", "response_timeout": 2},
         "forwardingOn": {"method": "GET", "resource": "/fwd?$forwardingType",
                          "forwarding_types": {"busy": "b=$destinationNumber", "noAnswer": "n=$destinationNumber"}},
         "generateDigits": {}})",
     true,
     [](const Settings& s) {
         // The count includes generateDigits, whose object is empty: being present is enough for
         // an entry in the map.
         ASSERT_EQ(s.services.size(), 3u);
         EXPECT_EQ(s.services.at(ePhoneRequest::doNotDisturbOn), (Request{"GET", "/dnd", "", "", "", 2}));
         const std::map<std::string, std::string> types{{"busy", "b=$destinationNumber"},
                                                        {"noAnswer", "n=$destinationNumber"}};
         EXPECT_EQ(s.services.at(ePhoneRequest::forwardingOn).forwardingTypes, types);
         // Present without a method: the phone has no such request.
         EXPECT_TRUE(s.services.at(ePhoneRequest::generateDigits).method.empty());
         // A service that the definition does not name gives a null pointer, which callers have to
         // check before they use the result.
         EXPECT_EQ(s.requestFor(ePhoneRequest::deflectCall), nullptr);
     }},
    {"UnknownForwardingType", R"({"forwardingOn": {"forwarding_types": {"always": "a"}}})", false, nullptr},
    {"NumberForForwardingType", R"({"forwardingOff": {"forwarding_types": {"busy": 1}}})", false, nullptr},
    {"StringForService", R"({"conferenceCall": "GET /conference"})", false, nullptr},
    {"NumberForPort", R"({"port": 80})", false, nullptr},
    {"ObjectForMethod", R"({"makeCall": {"method": {}}})", false, nullptr},
    {"StringForAction", R"({"makeCall": "GET /dial"})", false, nullptr},
    {"StringForAutoConfiguration", R"({"monitorAutoConfiguration": "none"})", false, nullptr},
    {"NumberInFormBody", R"({"monitorAutoConfiguration": {"set": {"body": {"a": 1}}}})", false, nullptr},
    {"NegativeTimeout", R"({"makeCall": {"method": "GET", "response_timeout": -1}})", false, nullptr},
    {"TimeoutOutOfRange", R"({"makeCall": {"method": "GET", "response_timeout": 4294967296}})", false, nullptr},
    {"TimeoutAsString", R"({"makeCall": {"method": "GET", "response_timeout": "3"}})", false, nullptr},
    {"NotAnObject", R"(["port", "80"])", false, nullptr},
    {"NotJson", R"({"port": )", false, nullptr},
    {"EmptyText", "", false, nullptr},
    {"NestedBeyondTheReadersLimit", deepNesting.c_str(), false, nullptr},
};

class DefinitionReading : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(DefinitionReading, ReadsOrRefusesTheDefinition) {
    st_PhoneWorkspace workspace;
    cPhoneRegistry::Builder builder(workspace.logWriter);
    const DefinitionCase& c = GetParam();
    const bool read = builder.setPhone("201", "10.0.0.5", c.text, "", "", phoneTrust("cert.pem", 771));
    // A mismatch must stop the test here: going on with an unread definition would make at()
    // throw, and a refused row has no check to call.
    ASSERT_EQ(read, c.readable);
    if (!c.readable) {
        // A refused definition must leave no half-filled phone behind, whichever part of the text
        // was wrong.
        EXPECT_TRUE(builder.phones.empty());
        return;
    }
    const Settings& settings = builder.phones.at("201");
    EXPECT_EQ(settings.ipAddress, "10.0.0.5");
    // The minimum version comes from the trust settings passed in, while the protocol word next to
    // it comes from the definition.
    EXPECT_EQ(settings.tls.minProtocolVersion, 771);
    c.check(settings);
}

// The row names become parts of the test names, so they have to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Texts, DefinitionReading, ::testing::ValuesIn(definitionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DefinitionLog, MissingActionsWarnAndWrongTypesAreLoggedWithEmptyAddress) {
    st_PhoneWorkspace workspace;
    cPhoneRegistry::Builder builder(workspace.logWriter);
    ASSERT_TRUE(builder.setPhone("201", "10.0.0.5", R"({"makeCall": {"method": "GET"}, "answerCall": {}})", "", "",
                                 phoneTrust()));
    const std::string log = workspace.log();
    EXPECT_EQ(log.find("error setting up makeCall"), std::string::npos);
    // answerCall is present but empty and the other four are absent, yet all five get the same
    // warning. None of them keeps the definition from being read.
    for (const char* action : {"answerCall", "clearConnection", "transferCall", "holdCall", "retrieveCall"})
        EXPECT_NE(log.find("[Address: 10.0.0.5][WARNING] Setting phone: error setting up " + std::string(action)),
                  std::string::npos)
            << action;

    ASSERT_FALSE(builder.setPhone("202", "10.0.0.6", R"({"port": 80})", "", "", phoneTrust()));
    EXPECT_NE(workspace.log().find("[Address: ]"), std::string::npos);
}

// A phone trusts what the configuration trusts and speaks its definition's protocol word, but is
// never shown the provider's client certificate.
TEST(DefinitionTrust, PhonesTakeTheConfigurationsTrustWithoutTheProvidersClientCertificate) {
    st_PhoneWorkspace workspace;
    cPhoneRegistry::Builder builder(workspace.logWriter);
    st_TlsClientSettings trust("HTTPS");
    trust.verificationFile = "/etc/telvina/ca.pem";
    trust.verificationPath = "/etc/telvina/certs";
    trust.minProtocolVersion = 772;
    trust.verifyDepth = 2;
    trust.clientKeyFile = "/etc/telvina/provider.key";
    trust.clientCertificateFile = "/etc/telvina/provider.pem";
    ASSERT_TRUE(builder.setPhone("201", "10.0.0.5", R"({"protocol": "FMPlugin"})", "", "", trust));
    const st_TlsClientSettings& tls = builder.phones.at("201").tls;
    // The word from the definition replaces the "HTTPS" that the trust settings were made with.
    EXPECT_EQ(tls.protocol, "FMPlugin");
    EXPECT_EQ(tls.verificationFile, trust.verificationFile);
    EXPECT_EQ(tls.verificationPath, trust.verificationPath);
    EXPECT_EQ(tls.minProtocolVersion, 772);
    EXPECT_EQ(tls.verifyDepth, 2);
    EXPECT_EQ(tls.clientKeyFile, "");
    EXPECT_EQ(tls.clientCertificateFile, "");
}

TEST(DefinitionTable, SecondEntryOfAnExtensionKeepsTheFirst) {
    st_PhoneWorkspace workspace;
    cPhoneRegistry::Builder builder(workspace.logWriter);
    ASSERT_TRUE(builder.setPhone("201", "10.0.0.5", R"({"port": "80"})", "", "", phoneTrust()));
    // The second call also returns true, so a caller cannot tell from the result that its entry
    // was dropped.
    ASSERT_TRUE(builder.setPhone("201", "10.0.0.9", R"({"port": "81"})", "", "", phoneTrust()));
    EXPECT_EQ(builder.phones.at("201").port, "80");
    EXPECT_EQ(builder.phones.at("201").ipAddress, "10.0.0.5");
}

TEST(DefinitionTable, BuildWarnsAboutAnEmptyList) {
    st_PhoneWorkspace workspace;
    cPhoneRegistry::Builder builder(workspace.logWriter);
    // An empty list is no failure: build still returns a registry, and the address it was given
    // heads the warning.
    ASSERT_NE(builder.build("0.0.0.0"), nullptr);
    EXPECT_NE(workspace.log().find("[Address: 0.0.0.0][WARNING] Phone list is empty."), std::string::npos);
}

struct EntryCase {
    const char* line;
    std::vector<std::string> fields;
};

TEST(PhoneEntry, SplitsAtEverySingleBlank) {
    // The word "phone" and the one character after it are dropped, a tab as well as a blank. Two
    // blanks in a row or one at the end give an empty field, which moves later fields along: in
    // the second row the file name stands at index 2. A bare "phone" still gives one empty field,
    // so the list is not empty there.
    const EntryCase cases[] = {
        {"phone 201@10.0.0.5 yealink.json admin secret", {"201@10.0.0.5", "yealink.json", "admin", "secret"}},
        {"phone 201@h  d.json", {"201@h", "", "d.json"}},
        {"phone 201 d.json u p extra", {"201", "d.json", "u", "p", "extra"}},
        {"phone 201 d.json u p ", {"201", "d.json", "u", "p", ""}},
        {"phone", {""}},
        {"phone\t201 d.json", {"201", "d.json"}},
    };
    for (const EntryCase& c : cases) EXPECT_EQ(phoneEntryFields(c.line), c.fields) << c.line;
}

// The cache holds each file as written: every phone puts its own server address in.
TEST(PhoneEntry, ReadsEachDefinitionFileOncePerCache) {
    st_PhoneWorkspace workspace;
    const std::string written = R"({"a": "$serverUrl", "b": "http://$serverUrl/x"})";
    workspace.folder.writeFile("shared.json", written);
    DefinitionCache cache;
    const std::string dir = workspace.folder.dir();

    const auto first = readAndSetPhone("phone 201@10.0.0.5 shared.json admin", dir, cache);
    // The file name comes back with the folder put directly before it, so dir has to end in a
    // separator. The password missing from the entry is filled up as an empty field.
    EXPECT_EQ(first, (std::vector<std::string>{"201@10.0.0.5", dir + "shared.json", "admin", ""}));
    ASSERT_NE(cache.at(dir + "shared.json"), nullptr);
    // The placeholder must still be in the cached text. With one phone's address filled in, the
    // next phone that shares the file would get that address too.
    EXPECT_EQ(*cache.at(dir + "shared.json"), written);

    // With the file changed on disk, only a text taken from the cache can still equal the first
    // one.
    workspace.folder.writeFile("shared.json", "changed");
    const auto second = readAndSetPhone("phone 202@10.0.0.6 shared.json", dir, cache);
    EXPECT_EQ(second[0], "202@10.0.0.6");
    EXPECT_EQ(*cache.at(dir + "shared.json"), written);

    readAndSetPhone("phone 203@10.0.0.7 missing.json", dir, cache);
    // A file that cannot be read is cached as an empty text and not as a null pointer. Reading
    // that text as a definition is then refused, as the EmptyText row shows.
    EXPECT_EQ(*cache.at(dir + "missing.json"), "");
}

TEST(PhoneEntry, ServerUrlIsAddressAndPortInEveryPlace) {
    const std::string written = R"({"a": "$serverUrl", "b": "http://$serverUrl/x"})";
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.1", R"({"a": "10.0.0.1:26600", "b": "http://10.0.0.1:26600/x"})"},
        // An IPv6 address stands in brackets, as a URL needs it before a port.
        {"fd00::1", R"({"a": "[fd00::1]:26600", "b": "http://[fd00::1]:26600/x"})"},
        {"pbx.example", R"({"a": "pbx.example:26600", "b": "http://pbx.example:26600/x"})"},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(withServerUrl(written, address, "26600"), expected);
}

} // namespace

} // namespace telvina
