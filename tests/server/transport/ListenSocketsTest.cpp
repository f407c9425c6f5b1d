// Listening sockets on a list of addresses: which listen at once on one port, where this machine
// reaches them, and a list that cannot listen as a whole.
#include "ListenSockets.h"
#include "ServerFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace telvina {

using telvina::test::freeTcpPort;

namespace {

// Checks which listen targets exclude each other on one port, which address this machine uses to
// reach its own listener, and how a list of sockets opens as a unit. The first two run on tables;
// the others open real loopback sockets on a free port, probe them by connecting, and are skipped
// without an IPv6 loopback. The sockets that listenOnAll returns belong to the test, which hands
// them to closeSockets; that call also empties the vector. Address texts must be valid, since the
// parsed result is dereferenced directly.
st_Address address(const char* text) { return *parseAddress(text); }

st_ListenTarget target(const char* text) { return st_ListenTarget{address(text), false}; }

const st_ListenTarget dualStack{address("::"), true};

// True when a connection to text and port is taken.
bool answers(const char* text, int port) {
    const st_Address to = address(text);
    // Large enough and aligned for either family; length then tells connect which of the two
    // structures was filled in.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (to.family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &v4->sin_addr);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text, &v6->sin6_addr);
        length = sizeof *v6;
    }
    const int client = ::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection from the listen queue, so the listener need not call
    // accept for this to be true.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    ::close(client);
    return connected;
}

bool hasIpv6Loopback() {
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    // Creating an IPv6 socket can succeed on a machine where ::1 is not configured, so only the
    // bind settles it. Port 0 lets the kernel pick one, which avoids a clash with a port in use.
    const bool bound = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    if (probe >= 0) ::close(probe);
    return bound;
}

TEST(ListenSockets, WhatCannotListenBesideWhatOnOnePort) {
    struct st_Case {
        st_ListenTarget a, b;
        bool overlap;
    };
    const st_Case cases[] = {
        {dualStack, target("127.0.0.1"), true},
        {dualStack, target("::1"), true},
        {dualStack, target("0.0.0.0"), true},
        {target("0.0.0.0"), target("127.0.0.1"), true},
        {target("::"), target("::1"), true},
        {target("::"), target("127.0.0.1"), false},
        {target("::"), target("0.0.0.0"), false},
        {target("127.0.0.1"), target("127.0.0.1"), true},
        {target("127.0.0.1"), target("127.0.0.2"), false},
        {target("127.0.0.1"), target("::1"), false},
    };
    for (const st_Case& c : cases) {
        EXPECT_EQ(overlaps(c.a, c.b), c.overlap) << addressText(c.a.address) << " / " << addressText(c.b.address);
        // The relation has to hold in both directions, so each pair is also tried the other way
        // round.
        EXPECT_EQ(overlaps(c.b, c.a), c.overlap) << addressText(c.b.address) << " / " << addressText(c.a.address);
    }
}

TEST(ListenSockets, ThisMachineReachesTheListenerThroughALoopbackAddressWhereOneIsListed) {
    struct st_Case {
        std::vector<const char*> listed;
        const char* self;
    };
    const st_Case cases[] = {
        {{}, "127.0.0.1"},
        {{"0.0.0.0"}, "127.0.0.1"},
        {{"::"}, "::1"},
        {{"192.0.2.1", "::1"}, "::1"},
        {{"192.0.2.1", "127.0.0.5"}, "127.0.0.5"},
        {{"192.0.2.1", "2001:db8::1"}, "192.0.2.1"},
    };
    for (const st_Case& c : cases) {
        std::vector<st_Address> addresses;
        for (const char* text : c.listed) addresses.push_back(address(text));
        EXPECT_EQ(selfAddress(addresses), c.self) << (c.listed.empty() ? "(every address)" : c.listed.front());
    }
}

TEST(ListenSockets, EachListedAddressListensAndNoOther) {
    if (!hasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    const int port = freeTcpPort();
    std::string reason;
    std::vector<int> sockets =
        listenOnAll(listenTargets({address("::1"), address("127.0.0.2")}), static_cast<uint16_t>(port), 16, reason);
    ASSERT_EQ(sockets.size(), 2u) << reason;
    EXPECT_TRUE(answers("::1", port));
    EXPECT_TRUE(answers("127.0.0.2", port));
    EXPECT_FALSE(answers("127.0.0.1", port));
    closeSockets(sockets);
    EXPECT_TRUE(sockets.empty());
    EXPECT_FALSE(answers("::1", port));
}

// One address that cannot listen leaves the whole list without a socket, and says which and why.
TEST(ListenSockets, AListThatCannotListenWholeLeavesNone) {
    if (!hasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    const int port = freeTcpPort();
    std::string reason;
    std::vector<int> held = listenOnAll({target("127.0.0.2")}, static_cast<uint16_t>(port), 16, reason);
    ASSERT_EQ(held.size(), 1u) << reason;
    std::vector<int> sockets =
        listenOnAll(listenTargets({address("::1"), address("127.0.0.2")}), static_cast<uint16_t>(port), 16, reason);
    EXPECT_TRUE(sockets.empty());
    // Read before answers makes its own socket calls, which could overwrite errno. The value has
    // to survive the closing of the other socket inside listenOnAll.
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(reason, "127.0.0.2: Address already in use");
    EXPECT_FALSE(answers("::1", port)) << "the socket on ::1 was closed again";
    closeSockets(held);
}

} // namespace

} // namespace telvina
