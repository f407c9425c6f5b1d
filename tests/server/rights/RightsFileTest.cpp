// The rights file read into rules, and the rules asked about clients and requests.
#include "ClientRights.h"

#include "Config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvina {

namespace {

st_ClientIdentity from(const std::string& address, const std::string& commonName = "") {
    return st_ClientIdentity{parseAddress(address), commonName};
}

TEST(RightsFile, BadLinesAreNamedByTheirNumber) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"address:loopback monitor=*", "no \"WHO:\" followed by a blank"},
        {"adress:loopback: monitor=*", "is none of cert:NAME, address:RANGE, any"},
        {"address:10.0.0.0/33: monitor=*", "is not an address, a range"},
        {"cert:: monitor=*", "cert: names no common name"},
        {"any: listen=*", "is none of monitor=, control=, raw="},
        {"any: monitor=* monitor=none", "monitor= is given twice"},
        {"any: control=", "control= has no value"},
        {"any: monitor=299-200", "ends before it begins"},
        {"any: monitor=201,,202", "is not a list of extensions"},
        {"any: raw=/restapi", "is not METHOD:RESOURCE-PREFIX"},
        {"any: raw=GET:", "is not METHOD:RESOURCE-PREFIX"},
        {"any: raw=G-T:/x", "is not METHOD:RESOURCE-PREFIX"},
    };
    for (const auto& bad : cases) {
        const st_RightsFile file = parseRights({"# comment", "", "any: monitor=*", bad.line});
        ASSERT_EQ(file.errors.size(), 1u) << bad.line;
        EXPECT_TRUE(file.errors[0].starts_with("line 4: ")) << file.errors[0];
        EXPECT_NE(file.errors[0].find(bad.error), std::string::npos) << file.errors[0];
    }
}

TEST(RightsFile, FirstMatchingRuleDecides) {
    const st_RightsFile file = parseRights({
        "cert:reception-db: monitor=200-299,305 control=201",
        "address:fd00::/8: monitor=*   # a comment after the rights",
        "address:127.0.0.2, 10.1.0.0/16: raw=*",
        "address:private: monitor=5",
        "any:",
    });
    ASSERT_TRUE(file.errors.empty()) << file.errors[0];
    const struct {
        st_ClientIdentity client;
        const char* who;
    } cases[] = {
        {from("10.0.0.7", "reception-db"), "cert:reception-db"}, {from("fd00::5"), "address:fd00::/8"},
        {from("10.1.2.3"), "address:127.0.0.2, 10.1.0.0/16"},    {from("10.2.0.1"), "address:private"},
        {from("10.2.0.1", "Reception-DB"), "address:private"},   {from("8.8.8.8"), "any"},
    };
    for (const auto& c : cases) {
        const st_RightsRule* rule = matchRule(file.rules, c.client);
        ASSERT_NE(rule, nullptr) << c.who;
        EXPECT_EQ(rule->who, c.who);
    }
    const st_RightsRule& reception = file.rules[0];
    EXPECT_TRUE(reception.monitor.contains("200") && reception.monitor.contains("299") &&
                reception.monitor.contains("305"));
    EXPECT_FALSE(reception.monitor.contains("300") || reception.monitor.contains("2000") ||
                 reception.monitor.contains("") || reception.monitor.contains("abc"));
    EXPECT_TRUE(reception.control.contains("201"));
    EXPECT_FALSE(reception.control.contains("202"));
    EXPECT_FALSE(reception.raw.allows("GET", "/x")) << "a right left out is none";
    EXPECT_FALSE(file.rules[4].monitor.contains("201"));
    EXPECT_EQ(matchRule({file.rules[0]}, from("127.0.0.1")), nullptr);
}

TEST(RightsFile, RawGrantsByMethodAndPrefixNeverLeaveThePrefix) {
    const st_RightsFile file = parseRights({"any: raw=GET:/a/b,*:/c/"});
    ASSERT_TRUE(file.errors.empty());
    const st_RawRights& raw = file.rules[0].raw;
    EXPECT_TRUE(raw.allows("GET", "/a/b"));
    EXPECT_TRUE(raw.allows("GET", "/a/b/c?x=1"));
    EXPECT_TRUE(raw.allows("DELETE", "/c/1"));
    EXPECT_TRUE(raw.allows("GET", "/a/b/..x"));
    for (const char* resource : {"/a/b/../../c", "/a/b/.", "/a/b/%2e%2E/x", "/a/b%2F..", "/a/b\\..\\x", "/a/b/./c"})
        EXPECT_FALSE(raw.allows("GET", resource)) << resource;
    EXPECT_FALSE(raw.allows("POST", "/a/b"));
    EXPECT_FALSE(raw.allows("get", "/a/b"));
    EXPECT_FALSE(raw.allows("GET", "/a"));
}

// What the installed server allows until its operator says otherwise.
TEST(RightsFile, ShippedFileGivesLoopbackEverythingAndPrivateNetworksNoRawRequests) {
    std::vector<std::string> lines;
    ASSERT_TRUE(readConfigLines(TELVINA_SOURCE_DIR "/examples/TelvinaRights.txt", lines));
    const st_RightsFile file = parseRights(lines);
    ASSERT_TRUE(file.errors.empty()) << file.errors[0];
    const st_RightsRule* local = matchRule(file.rules, from("127.0.0.1"));
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->monitor.all && local->control.all && local->raw.all);
    for (const char* office : {"192.168.10.20", "10.0.0.5", "172.16.1.1"}) {
        const st_RightsRule* rule = matchRule(file.rules, from(office));
        ASSERT_NE(rule, nullptr) << office;
        EXPECT_TRUE(rule->monitor.contains("201") && rule->control.contains("201")) << office;
        EXPECT_FALSE(rule->raw.allows("DELETE", "/account/~/extension/201")) << office;
    }
    const st_RightsRule* outside = matchRule(file.rules, from("203.0.113.7"));
    EXPECT_TRUE(outside == nullptr || (!outside->monitor.contains("201") && !outside->control.contains("201") &&
                                       !outside->raw.allows("GET", "/")));
}

} // namespace

} // namespace telvina
