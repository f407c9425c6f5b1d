#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>

namespace telvina::test {

LoopbackListener::LoopbackListener(int family, int backlog) {
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    listenPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd >= 0) ::close(fd);
}

int LoopbackListener::connectClient() const {
    if (!ok()) return -1;
    const int client = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && ::connect(client, reinterpret_cast<const sockaddr*>(&address), length) == 0) return client;
    if (client >= 0) ::close(client);
    return -1;
}

int LoopbackListener::acceptOne() const { return ok() ? ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1; }

st_SocketPair::~st_SocketPair() {
    if (client >= 0) ::close(client);
    if (accepted >= 0) ::close(accepted);
}

void connectLoopback(int family, st_SocketPair& pair) {
    const LoopbackListener listener(family, 1);
    pair.client = listener.connectClient();
    if (pair.client >= 0) pair.accepted = listener.acceptOne();
}

std::string establishedSocketsOf(int port) {
    const std::string command = "ss -tnoH state established '( sport = :" + std::to_string(port) + " )' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string text;
    std::array<char, 512> chunk{};
    while (pipe && std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) text += chunk.data();
    return text;
}

} // namespace telvina::test
