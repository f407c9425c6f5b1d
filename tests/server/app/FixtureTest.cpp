// The shared server fixture and TCP client against a small loopback listener of the test itself.
#include "ServerFixture.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace telvina {

using namespace std::chrono_literals;
using telvina::test::freeTcpPort;
using telvina::test::TcpClient;

namespace {

// Accepts one connection on a free loopback port, sends reply and closes.
class OneShotServer {
public:
    explicit OneShotServer(std::string reply) {
        listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::listen(listenFd, 1);
        worker = std::thread([this, reply] {
            int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) return;
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(fd);
        });
    }
    ~OneShotServer() {
        ::shutdown(listenFd, SHUT_RDWR); // wakes the accept when no client came
        worker.join();
        ::close(listenFd);
    }
    int port = 0;

private:
    int listenFd = -1;
    std::thread worker;
};

} // namespace

TEST(TcpClient, SplitsLinesKeepingTheirEndingsAndReturnsTheRestOnClose) {
    OneShotServer server("first\r\nsecond\npartial");
    TcpClient client;
    ASSERT_TRUE(client.connect(server.port));
    EXPECT_EQ(client.readLine(2s), "first\r\n");
    EXPECT_EQ(client.readLine(2s), "second\n");
    EXPECT_EQ(client.readLine(2s), std::nullopt); // no line feed before the close
    EXPECT_EQ(client.readUntilClosed(2s), "partial");
}

TEST(TcpClient, ConnectFailsOnAPortNobodyListensOn) {
    TcpClient client;
    EXPECT_FALSE(client.connect(freeTcpPort()));
    EXPECT_FALSE(client.send("x"));
}

} // namespace telvina
