// The listening sockets that the accept loops share: a client that reached the port before it was
// shared is not lost, and the port stays held against a second server throughout.
#include "AddressList.h"
#include "ListenShares.h"
#include "ListenSockets.h"
#include "ServerFixture.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace telvina {
namespace {

constexpr std::size_t loops = 4;
// Room in every socket's backlog for all the clients of a test, however the system spreads them.
constexpr int backlog = 128;

// Whether a second server's socket (without SO_REUSEPORT) can bind port on 127.0.0.1.
bool secondServerBinds(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The connections that the sockets hold in their backlogs, taken within five seconds.
std::size_t acceptAll(const std::vector<int>& sockets, std::size_t expected) {
    std::size_t taken = 0;
    for (int round = 0; round < 500 && taken < expected; ++round) {
        std::vector<pollfd> ready;
        for (int socket : sockets) ready.push_back(pollfd{socket, POLLIN, 0});
        if (::poll(ready.data(), ready.size(), 10) <= 0) continue;
        for (const pollfd& entry : ready) {
            if (!(entry.revents & POLLIN)) continue;
            const int client = ::accept(entry.fd, nullptr, nullptr);
            if (client < 0) continue;
            ++taken;
            ::close(client);
        }
    }
    return taken;
}

class ListenShares : public ::testing::Test {
protected:
    void SetUp() override {
        sockets =
            listenOnAll(listenTargets({*parseAddress("127.0.0.1")}), static_cast<uint16_t>(port), backlog, reason);
        ASSERT_EQ(sockets.size(), 1u) << reason;
    }
    void TearDown() override { closeSockets(sockets); }

    const int port = test::freeTcpPort();
    std::string reason;
    std::vector<int> sockets;
};

TEST_F(ListenShares, AClientThatCameBeforeTheSharingIsAcceptedAfterIt) {
    test::TcpClient early;
    ASSERT_TRUE(early.connect(port));
    ASSERT_TRUE(shareAmongLoops(sockets, loops, backlog, reason)) << reason;
    ASSERT_EQ(sockets.size(), loops);
    EXPECT_EQ(acceptAll(sockets, 1), 1u) << "the connection in the first socket's backlog was lost";
}

TEST_F(ListenShares, ThePortStaysHeldAgainstASecondServerAndItsSharesTakeEveryClient) {
    ASSERT_TRUE(shareAmongLoops(sockets, loops, backlog, reason)) << reason;
    EXPECT_FALSE(secondServerBinds(port));
    std::vector<test::TcpClient> clients(20);
    for (test::TcpClient& client : clients) EXPECT_TRUE(client.connect(port));
    EXPECT_EQ(acceptAll(sockets, clients.size()), clients.size());
}

} // namespace
} // namespace telvina
