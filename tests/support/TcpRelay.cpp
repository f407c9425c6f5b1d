#include "TcpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telvina::test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

} // namespace

TcpRelay::TcpRelay(int targetPort) : target(targetPort) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return;
    wakeRead = wake[0];
    wakeWrite = wake[1];
    if (!listen()) return;
    relay = std::thread(&TcpRelay::run, this);
}

TcpRelay::~TcpRelay() {
    if (relay.joinable()) {
        request(eRequest::end);
        relay.join();
    }
    closeLinks();
    for (int fd : {listener, wakeRead, wakeWrite})
        if (fd >= 0) ::close(fd);
}

bool TcpRelay::listen() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(listenPort);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        listener = -1;
        return false;
    }
    listenPort = ntohs(address.sin_port);
    return true;
}

void TcpRelay::cut() { request(eRequest::cut); }

bool TcpRelay::restore() {
    request(eRequest::restore);
    std::lock_guard hold(mutex);
    return restored;
}

void TcpRelay::request(eRequest what) {
    std::unique_lock hold(mutex);
    pending = what;
    const char byte = 1;
    if (::write(wakeWrite, &byte, 1) != 1) return;
    done.wait(hold, [this] { return pending == eRequest::none; });
}

void TcpRelay::run() {
    for (;;) {
        std::vector<pollfd> watched{{wakeRead, POLLIN, 0}};
        if (listener >= 0) watched.push_back({listener, POLLIN, 0});
        for (const st_Link& link : links) {
            watched.push_back({link.client, POLLIN, 0});
            watched.push_back({link.server, POLLIN, 0});
        }
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;
        if (watched[0].revents != 0) {
            char byte;
            if (::read(wakeRead, &byte, 1) == 1) {
                std::unique_lock hold(mutex);
                const bool goOn = serve(pending);
                pending = eRequest::none;
                done.notify_all();
                if (!goOn) return;
            }
            continue;
        }
        std::size_t at = 1;
        const bool incoming = listener >= 0 && watched[at++].revents != 0;
        std::vector<st_Link> kept;
        for (const st_Link& link : links) {
            const bool fromClient = watched[at++].revents != 0, fromServer = watched[at++].revents != 0;
            if ((fromClient && !copy(link.client, link.server)) || (fromServer && !copy(link.server, link.client))) {
                ::close(link.client);
                ::close(link.server);
            } else {
                kept.push_back(link);
            }
        }
        links = std::move(kept);
        if (incoming) acceptLink();
    }
}

bool TcpRelay::serve(eRequest what) {
    switch (what) {
        case eRequest::cut:
            closeLinks();
            if (listener >= 0) ::close(listener);
            listener = -1;
            return true;
        case eRequest::restore:
            restored = listener >= 0 || listen();
            return true;
        case eRequest::end:
            return false;
        default:
            return true;
    }
}

void TcpRelay::acceptLink() {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(target);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        return;
    }
    links.push_back({client, server});
}

bool TcpRelay::copy(int from, int to) {
    char buffer[4096];
    const ssize_t count = ::recv(from, buffer, sizeof buffer, 0);
    if (count <= 0) return false;
    for (ssize_t sent = 0; sent < count;) {
        const ssize_t written = ::send(to, buffer + sent, static_cast<std::size_t>(count - sent), MSG_NOSIGNAL);
        if (written <= 0) return false;
        sent += written;
    }
    return true;
}

void TcpRelay::closeLinks() {
    for (const st_Link& link : links) {
        ::close(link.client);
        ::close(link.server);
    }
    links.clear();
}

} // namespace telvina::test
