// Holds a loopback port the way another program would, for tests of a port that is taken.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace telvina {

class cPortBlocker {
public:
    // Listens on 127.0.0.1:port; a server that binds every interface to the port then fails.
    explicit cPortBlocker(int port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening =
            fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    }
    ~cPortBlocker() { release(); }
    cPortBlocker(const cPortBlocker&) = delete;
    cPortBlocker& operator=(const cPortBlocker&) = delete;

    bool holds() const { return listening; }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        listening = false;
    }

private:
    int fd;
    bool listening = false;
};

} // namespace telvina
