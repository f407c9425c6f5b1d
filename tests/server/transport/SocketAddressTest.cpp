// The addresses of a socket as text.
#include "LoopbackSocket.h"
#include "SocketAddress.h"
#include "TransportTestSupport.h"

#include "Log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace telvina::test;
using testing::HasSubstr;

namespace {

std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class SocketAddressTest : public ::testing::Test {
protected:
    std::string written() const {
        return readText(logFileNameFor(folder.path + "/TelvinaServer.log", std::chrono::system_clock::now()));
    }

    TempFolder folder;
    LogWriter log{folder.path + "/TelvinaServer.log"};
};

TEST_F(SocketAddressTest, PeerAndLocalAddressesAsText) {
    for (auto [family, expected] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
        st_SocketPair pair;
        connectLoopback(family, pair);
        if (pair.accepted < 0) continue; // no IPv6 loopback on this machine
        EXPECT_EQ(getIpAddressFromSocket(pair.accepted, log), expected);
        EXPECT_EQ(getServerIpAddressFromSocket(pair.client, log), expected);
    }
}

TEST_F(SocketAddressTest, LookupFailureGivesTheSocketNumber) {
    EXPECT_EQ(getIpAddressFromSocket(-1, log), "-1");
    int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(getIpAddressFromSocket(unconnected, log), std::to_string(unconnected));
    close(unconnected);
}

TEST_F(SocketAddressTest, OtherFamilyGivesEmptyTextAndLogs) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(getIpAddressFromSocket(pair[0], log), "");
    EXPECT_EQ(getServerIpAddressFromSocket(pair[1], log), "");
    close(pair[0]);
    close(pair[1]);
    EXPECT_THAT(written(), HasSubstr("[Address: -1]No IP address from socket number created.\n"));
}

} // namespace
