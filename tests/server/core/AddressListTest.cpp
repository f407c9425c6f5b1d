// Reading and matching allow-lists: addresses, CIDR ranges at their edges, the words, and entries
// that must be named as bad rather than silently allow something.
#include "AddressList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvina {

namespace {

struct st_MatchCase {
    const char* name;
    const char* list;
    const char* peer;
    bool allowed;
};

class AllowListMatch : public ::testing::TestWithParam<st_MatchCase> {};

TEST_P(AllowListMatch, DecidesThePeer) {
    const st_MatchCase& c = GetParam();
    const st_AllowList list = parseAllowList(c.list);
    EXPECT_TRUE(list.badEntries.empty()) << c.list;
    const std::optional<st_Address> peer = parseAddress(c.peer);
    ASSERT_TRUE(peer) << c.peer;
    EXPECT_EQ(isAllowed(list.ranges, *peer), c.allowed) << c.list << " / " << c.peer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowListMatch,
    ::testing::Values(st_MatchCase{"SingleAddress", "192.0.2.7", "192.0.2.7", true},
                      st_MatchCase{"SingleAddressOnly", "192.0.2.7", "192.0.2.8", false},
                      st_MatchCase{"RangeFirst", "10.1.0.0/16", "10.1.0.0", true},
                      st_MatchCase{"RangeLast", "10.1.0.0/16", "10.1.255.255", true},
                      st_MatchCase{"BelowRange", "10.1.0.0/16", "10.0.255.255", false},
                      st_MatchCase{"AboveRange", "10.1.0.0/16", "10.2.0.0", false},
                      st_MatchCase{"OddPrefix", "172.16.0.0/12", "172.31.255.255", true},
                      st_MatchCase{"OddPrefixEdge", "172.16.0.0/12", "172.32.0.0", false},
                      st_MatchCase{"FullPrefix", "198.51.100.1/32", "198.51.100.1", true},
                      st_MatchCase{"ShortPrefix", "128.0.0.0/1", "203.0.113.9", true},
                      st_MatchCase{"ShortPrefixIsIpv4Only", "128.0.0.0/1", "::ffff:ffff", false},
                      st_MatchCase{"Ipv6Range", "fd00::/8", "fdff:ffff::1", true},
                      st_MatchCase{"Ipv6RangeEdge", "fd00::/8", "fe00::", false},
                      st_MatchCase{"Ipv6Single", "2001:db8::5", "2001:db8:0::5", true},
                      st_MatchCase{"MappedPeerCountsAsIpv4", "10.0.0.0/8", "::ffff:10.9.8.7", true},
                      st_MatchCase{"MappedRangeCountsAsIpv4", "::ffff:192.0.2.0/120", "192.0.2.200", true},
                      st_MatchCase{"Ipv4RangeNotForIpv6", "10.0.0.0/8", "::a00:1", false},
                      st_MatchCase{"LoopbackWord", "loopback", "127.0.4.3", true},
                      st_MatchCase{"LoopbackWordIpv6", "loopback", "::1", true},
                      st_MatchCase{"LoopbackIsNotPrivate", "loopback", "10.0.0.1", false},
                      st_MatchCase{"PrivateWord10", "private", "10.255.0.1", true},
                      st_MatchCase{"PrivateWord172", "private", "172.20.1.1", true},
                      st_MatchCase{"PrivateWord192", "private", "192.168.44.1", true},
                      st_MatchCase{"PrivateWordLinkLocal", "private", "169.254.1.1", true},
                      st_MatchCase{"PrivateWordUniqueLocal", "private", "fc00::1", true},
                      st_MatchCase{"PrivateWordLinkLocalIpv6", "private", "febf::1", true},
                      st_MatchCase{"PrivateIsNotPublic", "private", "8.8.8.8", false},
                      st_MatchCase{"PrivateIsNotLoopback", "private", "127.0.0.1", false},
                      st_MatchCase{"PrivateEdge172", "private", "172.15.255.255", false},
                      st_MatchCase{"AnyWord", "any", "203.0.113.1", true},
                      st_MatchCase{"AnyWordIpv6", "any", "2001:db8::1", true},
                      st_MatchCase{"WordsHaveNoCase", "LoopBack", "127.0.0.1", true},
                      st_MatchCase{"BlanksAroundEntries", "  192.0.2.1 ,\t127.0.0.2  ", "127.0.0.2", true},
                      st_MatchCase{"EmptyEntriesIgnored", ",,127.0.0.2,", "127.0.0.2", true},
                      st_MatchCase{"DefaultList", "loopback, private", "192.168.1.20", true}),
    [](const ::testing::TestParamInfo<st_MatchCase>& info) { return std::string(info.param.name); });

TEST(AllowListParse, BadEntriesAreNamedAsWrittenAndAllowNothing) {
    const st_AllowList list = parseAllowList(
        "127.0.0.2, 10.0.0.0/33, fd00::/129, 300.1.1.1, localhost, 10.0.0.0/, 10.0.0.0/8x, "
        "[::1], fe80::1%eth0, ::ffff:1.2.3.4/95, 10.0.0.0/-1");
    const std::vector<std::string> bad = {"10.0.0.0/33",       "fd00::/129",  "300.1.1.1", "localhost",
                                          "10.0.0.0/",         "10.0.0.0/8x", "[::1]",     "fe80::1%eth0",
                                          "::ffff:1.2.3.4/95", "10.0.0.0/-1"};
    EXPECT_EQ(list.badEntries, bad);
    ASSERT_EQ(list.ranges.size(), 1u);
    EXPECT_TRUE(isAllowed(list.ranges, *parseAddress("127.0.0.2")));
    EXPECT_FALSE(isAllowed(list.ranges, *parseAddress("10.0.0.1")));
}

// A base with host bits set is a mistyped address, not a wider range, and everyone is only ever
// the word any: a stray "/0" must not open the server to the world.
TEST(AllowListParse, HostBitsAndZeroPrefixAreMistakes) {
    const std::vector<std::string> bad = {"10.99.0.2/8", "10.1.2.3/16",         "192.0.2.1/31",
                                          "0.0.0.0/0",   "203.0.113.9/0",       "::/0",
                                          "fd00::1/8",   "::ffff:10.0.0.1/104", "::ffff:0.0.0.0/96"};
    std::string text = "127.0.0.2";
    for (const std::string& entry : bad) text += ", " + entry;
    const st_AllowList list = parseAllowList(text);
    EXPECT_EQ(list.badEntries, bad);
    ASSERT_EQ(list.ranges.size(), 1u);
    EXPECT_FALSE(isAllowed(list.ranges, *parseAddress("10.99.0.3")));
    const st_AllowList aligned = parseAllowList("10.0.0.0/8, 192.0.2.0/31, ::ffff:10.0.0.0/104, fd00::/8");
    EXPECT_TRUE(aligned.badEntries.empty());
    EXPECT_EQ(aligned.ranges.size(), 4u);
}

TEST(AllowListParse, EmptyTextHasNoRanges) {
    const st_AllowList list = parseAllowList("  ,  ");
    EXPECT_TRUE(list.ranges.empty());
    EXPECT_TRUE(list.badEntries.empty());
}

std::vector<std::string> textsOf(const std::vector<st_Address>& addresses) {
    std::vector<std::string> texts;
    for (const st_Address& address : addresses) texts.push_back(addressText(address));
    return texts;
}

// Listen addresses are written like allow-list addresses; each needs one socket, so repeats (a
// mapped address too) and addresses that a wildcard of their family covers are left out.
TEST(ListenList, EachAddressOnceAndBadEntriesAsWritten) {
    struct st_Case {
        const char* text;
        std::vector<std::string> addresses;
        std::vector<std::string> bad;
    };
    const st_Case cases[] = {
        {" 127.0.0.1,, ::1 ,127.0.0.1, ::ffff:127.0.0.1", {"127.0.0.1", "::1"}, {}},
        {"[::1], 10.0.0.0/8, localhost, 300.1.1.1, ::1", {"::1"}, {"[::1]", "10.0.0.0/8", "localhost", "300.1.1.1"}},
        {"127.0.0.1, ::1, 0.0.0.0", {"::1", "0.0.0.0"}, {}},
        {"::1, ::, 127.0.0.1, ::", {"::", "127.0.0.1"}, {}},
        {"  ", {}, {}},
    };
    for (const st_Case& c : cases) {
        const st_ListenList list = parseListenList(c.text);
        EXPECT_EQ(textsOf(list.addresses), c.addresses) << c.text;
        EXPECT_EQ(list.badEntries, c.bad) << c.text;
    }
}

TEST(Addresses, MappedIpv6IsIpv4AndTextRoundTrips) {
    EXPECT_EQ(*parseAddress("::ffff:127.0.0.1"), *parseAddress("127.0.0.1"));
    EXPECT_EQ(addressText(*parseAddress("::ffff:127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(addressText(*parseAddress("2001:DB8::1")), "2001:db8::1");
    EXPECT_FALSE(parseAddress(""));
    EXPECT_FALSE(parseAddress("127.0.0.1 "));
    EXPECT_TRUE(isLoopback(*parseAddress("127.255.0.1")));
    EXPECT_FALSE(isLoopback(*parseAddress("128.0.0.1")));
}

TEST(Addresses, ResolveGivesEachAddressOnce) {
    const std::vector<st_Address> addresses = resolveHost("127.0.0.3");
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0], *parseAddress("127.0.0.3"));
    EXPECT_TRUE(resolveHost("").empty());
    EXPECT_TRUE(resolveHost("no-such-host.invalid").empty());
}

} // namespace

} // namespace telvina
