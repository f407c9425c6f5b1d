// The addresses of a socket as text.
#include "LoopbackSocket.h"
#include "SocketAddress.h"
#include "TransportTestSupport.h"

#include "Log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace telvina {

using namespace telvina::test;
using testing::HasSubstr;

namespace {

// Checks how the addresses of a socket become text for IPv4, IPv6, an IPv4 client on an IPv6
// socket, a failed lookup and a socket that is not IP at all. A failed lookup gives the socket's
// number as text, another family gives empty text, and connectedPeerAddress gives no value when
// there is no peer. The fixture gives each test its own folder and log writer, and written reads
// the log back so that a test can see what a lookup reported.
std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class SocketAddressTest : public ::testing::Test {
protected:
    std::string written() const {
        // The file name depends on the time, so it is worked out at the moment of reading and not
        // kept.
        return readText(logFileNameFor(folder.path + "/TelvinaServer.log", std::chrono::system_clock::now()));
    }

    // Must stay declared before log, which takes its path from here. Destruction runs in reverse,
    // so the writer is gone before the folder is removed.
    TempFolder folder;
    LogWriter log{folder.path + "/TelvinaServer.log"};
};

TEST_F(SocketAddressTest, PeerAndLocalAddressesAsText) {
    // On loopback both ends carry the same address, so one expected text serves the peer and the
    // local lookup.
    for (auto [family, expected] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
        st_SocketPair pair;
        connectLoopback(family, pair);
        if (pair.accepted < 0) continue; // no IPv6 loopback on this machine
        EXPECT_EQ(getIpAddressFromSocket(pair.accepted, log), expected);
        EXPECT_EQ(connectedPeerAddress(pair.accepted, log), expected);
        EXPECT_EQ(getServerIpAddressFromSocket(pair.client, log), expected);
    }
}

// An IPv4 client of a socket that takes both families reaches it as an IPv4-mapped IPv6 address,
// and is named as over IPv4. The socket listens on the mapped 127.0.0.1 only.
TEST_F(SocketAddressTest, MappedPeerIsNamedAsIpv4) {
    const int listening = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0) GTEST_SKIP() << "no IPv6 on this machine";
    const int off = 0;
    // Has to come before bind: a socket restricted to IPv6 cannot take a mapped IPv4 address.
    setsockopt(listening, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    // The bind left the port at 0, so the kernel chose one; this reads it back for the client to
    // connect to.
    ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    // Already in network byte order, so it is copied without htons.
    target.sin_port = address.sin6_port;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    // One thread can do both sides, because connect has returned with the connection waiting in
    // the listen queue.
    const int accepted = accept(listening, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(getIpAddressFromSocket(accepted, log), "127.0.0.1");
    EXPECT_EQ(getServerIpAddressFromSocket(accepted, log), "127.0.0.1");
    for (int socket : {accepted, client, listening}) close(socket);
}

TEST_F(SocketAddressTest, LookupFailureGivesTheSocketNumber) {
    EXPECT_EQ(getIpAddressFromSocket(-1, log), "-1");
    int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    // The descriptor is valid but has no peer, so the lookup fails and the text is the
    // descriptor's own number.
    EXPECT_EQ(getIpAddressFromSocket(unconnected, log), std::to_string(unconnected));
    EXPECT_EQ(connectedPeerAddress(unconnected, log), std::nullopt) << "a socket without a peer has no address";
    close(unconnected);
}

TEST_F(SocketAddressTest, OtherFamilyGivesEmptyTextAndLogs) {
    // Here the address lookup itself works but finds neither IPv4 nor IPv6, which is why the text
    // is empty and not the socket number.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(getIpAddressFromSocket(pair[0], log), "");
    EXPECT_EQ(getServerIpAddressFromSocket(pair[1], log), "");
    close(pair[0]);
    close(pair[1]);
    EXPECT_THAT(written(), HasSubstr("[Address: -1]No IP address from socket number created.\n"));
}

} // namespace

} // namespace telvina
