#include "cSoakIntruders.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr auto burstHold = 4s;
constexpr auto firstBurstAfter = 20s;
constexpr auto burstInterval = 60s;

sockaddr_in loopback(const char* address, int port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &socketAddress.sin_addr);
    return socketAddress;
}

// A socket bound to from, connecting to 127.0.0.1:port; blocking or not. -1 when it failed at once.
int connectFrom(const char* from, int port, bool blocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    const sockaddr_in source = loopback(from, 0), target = loopback("127.0.0.1", port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

cSoakIntruders::cSoakIntruders(int plainPort, int serverTlsPort, int burstSize)
    : port(plainPort), tlsPort(serverTlsPort), burst(burstSize) {}

cSoakIntruders::~cSoakIntruders() { stop(); }

void cSoakIntruders::start() {
    refuser = std::thread([this] { refuseLoop(); });
    exhauster = std::thread([this] { exhaustLoop(); });
}

void cSoakIntruders::stop() {
    stopping = true;
    if (refuser.joinable()) refuser.join();
    if (exhauster.joinable()) exhauster.join();
}

st_IntruderCounts cSoakIntruders::counts() const {
    return {refused.load(), admitted.load(), unanswered.load(), episodes.load(), burstConnections.load()};
}

bool cSoakIntruders::pause(std::chrono::milliseconds wait) {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
        if (stopping) return false;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, 100ms));
    }
    return !stopping;
}

void cSoakIntruders::refuseLoop() {
    for (bool toTls = false; pause(500ms); toTls = !toTls) tryFromOutside(toTls ? tlsPort : port);
}

// The server closes such a connection unanswered: a hello, or a TLS handshake, gets nothing back.
void cSoakIntruders::tryFromOutside(int toPort) {
    const int fd = connectFrom("127.0.0.2", toPort, true);
    if (fd < 0) {
        ++refused; // not even connected
        return;
    }
    static const char hello[] = "STLI;Version=2\r\n";
    ::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
    pollfd entry{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&entry, 1, 5000) != 1)
        ++unanswered;
    else if (::recv(fd, &byte, 1, 0) > 0)
        ++admitted;
    else
        ++refused;
    ::close(fd);
}

void cSoakIntruders::exhaustLoop() {
    if (!pause(firstBurstAfter)) return;
    do exhaust();
    while (pause(burstInterval - burstHold));
}

// Idle connections: they send nothing, so each holds one of the server's descriptors until it ends.
void cSoakIntruders::exhaust() {
    std::vector<int> idle;
    for (int i = 0; i < burst; ++i) {
        const int fd = connectFrom("127.0.0.1", port, false);
        if (fd >= 0) idle.push_back(fd);
    }
    ++episodes;
    burstConnections += idle.size();
    pause(burstHold);
    for (int fd : idle) ::close(fd);
}
