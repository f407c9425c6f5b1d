/*
 * Accepts TCP connections on one thread and gives those within the limit a detached thread each,
 * which reads one request, logs it, and then holds it unanswered or answers it after the phone's
 * delay. The phone decides the outcome in handle(); confirm() hears of it only once the response
 * has been written, so the report cannot overtake the answer. Shutdown rests on stopping, which
 * the loops check every 50 ms, on openFds, through which blocked reads are woken, and on active
 * falling to zero.
 */
#include "cSimServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace telvina {

namespace {

constexpr int pollStepMs = 50;
// Limits a single recv or send, while requestLimitSeconds covers the request as a whole: one byte
// every four seconds stays within the first but runs into the second.
constexpr int ioLimitSeconds = 5;
constexpr int requestLimitSeconds = 10; // longest time a client may take to send one request
constexpr int maxConnections = 256;     // beyond this, new connections are closed at once

void setIoLimits(int fd) {
    timeval limit{ioLimitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

} // namespace

cSimServer::cSimServer(cSimPhone& phone, cSimOutput& output) : phone(phone), output(output) {}

cSimServer::~cSimServer() { stop(); }

int cSimServer::start(const std::string& host, int port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        return -1;
    }
    listenFd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return -1;
    int on = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listenFd, 128) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listenFd);
        listenFd = -1;
        return -1;
    }
    acceptor = std::thread([this] { acceptLoop(); });
    // getsockname has filled address in again, so after a request for port 0 this is the port the
    // system picked.
    return ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

void cSimServer::stop() {
    stopping = true;
    // Joined before the socket is closed, so the accept loop never polls a closed descriptor, and
    // no connection can join openFds afterwards. Connection sockets are only shut down below, as
    // each thread closes its own.
    if (acceptor.joinable()) acceptor.join();
    if (listenFd >= 0) close(listenFd);
    listenFd = -1;
    {
        std::lock_guard lock(fdMutex);
        for (int fd : openFds) shutdown(fd, SHUT_RDWR);
    }
    while (active > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pollStepMs));
}

void cSimServer::acceptLoop() {
    while (!stopping) {
        pollfd waiting{listenFd, POLLIN, 0};
        if (poll(&waiting, 1, pollStepMs) != 1) continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (active >= maxConnections) {
            close(fd);
            continue;
        }
        startConnection(fd);
    }
}

void cSimServer::startConnection(int fd) {
    ++active;
    {
        std::lock_guard lock(fdMutex);
        openFds.insert(fd);
    }
    std::thread([this, fd] {
        serve(fd);
        {
            std::lock_guard lock(fdMutex);
            // Removed before the close: the system may reuse the number at once, and stop() would
            // then shut down an unrelated socket.
            openFds.erase(fd);
        }
        close(fd);
        // Must stay the last use of this object, since stop() may return and the server be
        // destroyed right after it.
        --active;
    }).detach();
}

void cSimServer::serve(int fd) {
    setIoLimits(fd);
    st_HttpRequest request;
    switch (readRequest(fd, request, std::chrono::steady_clock::now() + std::chrono::seconds(requestLimitSeconds))) {
        case eReadResult::complete:
            break;
        case eReadResult::closed:
            return;
        case eReadResult::malformed:
            writeAll(fd, makeResponse(400));
            return;
        case eReadResult::tooLarge:
            writeAll(fd, makeResponse(413));
            return;
    }
    output.line("request " + escapeLineBreaks(request.method) + " " + escapeLineBreaks(request.target));
    if (!request.body.empty()) output.line("body " + escapeLineBreaks(request.body));
    // Checked ahead of handle(), so a stalled request changes nothing in the phone. When the hold
    // ends the connection closes without an answer, even if stall was turned off.
    if (phone.stalled()) {
        holdUnanswered(fd);
        return;
    }
    if (waitAnswerDelay()) answer(fd, request);
}

void cSimServer::answer(int fd, const st_HttpRequest& request) {
    st_Outcome outcome = phone.handle(request);
    bool sent = writeAll(fd, makeResponse(outcome.status, outcome.extraHeaders));
    shutdown(fd, SHUT_WR);
    if (sent) phone.confirm(outcome);
}

void cSimServer::holdUnanswered(int fd) {
    char sink[1024];
    while (!stopping && phone.stalled()) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, pollStepMs) != 1) continue;
        ssize_t got = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
}

bool cSimServer::waitAnswerDelay() {
    // The delay is read once, so a later change does not affect this request. 120 ms is slept as
    // 50, 50 and about 20, with stopping checked in between.
    auto until = std::chrono::steady_clock::now() + phone.answerDelay();
    while (!stopping && std::chrono::steady_clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(pollStepMs)));
    }
    return !stopping;
}

} // namespace telvina
