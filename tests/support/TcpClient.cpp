#include "TcpClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telvina::test {

TcpClient::~TcpClient() { close(); }

bool TcpClient::connect(int port) {
    close();
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    return true;
}

bool TcpClient::send(const std::string& bytes) {
    if (fd < 0) return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool TcpClient::receiveSome(std::chrono::steady_clock::time_point deadline) {
    if (fd < 0 || peerClosed) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return ready == 0 ? false : (peerClosed = true);
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) peerClosed = true;   // orderly close or reset
    else buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> TcpClient::readLine(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer.substr(0, end + 1);
            buffer.erase(0, end + 1);
            return line;
        }
        if (fd < 0 || peerClosed || !receiveSome(deadline)) return std::nullopt;
    }
}

std::string TcpClient::readUntilClosed(std::chrono::milliseconds wait) {
    waitClosed(wait);
    std::string text;
    text.swap(buffer);
    return text;
}

bool TcpClient::waitClosed(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (fd >= 0 && !peerClosed)
        if (!receiveSome(deadline)) return false;
    return true;
}

bool TcpClient::shutdownSend() { return fd >= 0 && ::shutdown(fd, SHUT_WR) == 0; }

void TcpClient::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    peerClosed = false;
    buffer.clear();
}

} // namespace telvina::test
