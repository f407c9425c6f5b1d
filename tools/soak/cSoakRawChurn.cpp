/*
 * Plays both ends of the server's command path: the client that sends commands and leaves, and the
 * provider that the server passes them on to. start opens the provider's listener and then runs
 * the accept loop and the churn loop on a thread each. An accepted connection gets a detached
 * thread, counted in answering. stop sets the flag, joins both loops and waits for that count to
 * reach zero, because the detached threads use this object's members.
 */
#include "cSoakRawChurn.h"

#include "cSoakLedger.h"
#include "cSoakServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace telvina {

using namespace std::chrono_literals;

namespace {

constexpr auto providerDelay = 1s;
const std::string rawCommand = R"({"method":"GET","resource":"/calls"})";

// The request head on fd, or empty when it did not come within five seconds.
std::string requestHead(int fd) {
    std::string text;
    const auto deadline = SoakClock::now() + 5s;
    // Polls in slices of 100 ms so that the deadline is checked even when nothing arrives. A blank
    // line ends the head; a connection that closes before it gives an empty result.
    while (text.find("\r\n\r\n") == std::string::npos && SoakClock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) != 1) continue;
        char buffer[1024];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return std::string();
        text.append(buffer, static_cast<size_t>(got));
    }
    return text.find("\r\n\r\n") == std::string::npos ? std::string() : text;
}

} // namespace

cSoakRawChurn::cSoakRawChurn(int serverPort, int provider) : port(serverPort), providerPort(provider) {}

cSoakRawChurn::~cSoakRawChurn() { stop(); }

bool cSoakRawChurn::start() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(providerPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1024) != 0)
        return false;
    acceptor = std::thread([this] { acceptLoop(); });
    churner = std::thread([this] { churnLoop(); });
    return true;
}

void cSoakRawChurn::stop() {
    stopping = true;
    if (churner.joinable()) churner.join();
    // Joined before the wait below, so that answering can only fall from then on; the listener
    // closes last because the accept loop polls it.
    if (acceptor.joinable()) acceptor.join();
    while (answering > 0) std::this_thread::sleep_for(50ms);
    if (listener >= 0) ::close(listener);
    listener = -1;
}

st_RawChurnCounts cSoakRawChurn::counts() const { return {cycles.load(), commandsAnswered.load(), mostAtOnce.load()}; }

void cSoakRawChurn::acceptLoop() {
    while (!stopping) {
        pollfd entry{listener, POLLIN, 0};
        if (::poll(&entry, 1, 100) != 1) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the thread exists, so that stop cannot see zero between the accept and
        // the thread's first step.
        ++answering;
        std::thread([this, fd] {
            answer(fd);
            --answering;
        }).detach();
    }
}

void cSoakRawChurn::answer(int fd) {
    const std::string head = requestHead(fd);
    const bool ping = head.find(" /ping ") != std::string::npos;
    if (!head.empty() && !ping) {
        const size_t now = ++held;
        // Raises the maximum without a lock; a failed exchange reloads most. With now 5 and most 3
        // it stores 5, but if another thread stored 6 first, most becomes 6 and the loop ends.
        for (size_t most = mostAtOnce; now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
        }
        std::this_thread::sleep_for(providerDelay);
        --held;
    }
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    if (!head.empty() && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) > 0 && !ping) ++commandsAnswered;
    ::close(fd);
}

// Ten cycles a second, each leaving without waiting for an answer.
void cSoakRawChurn::churnLoop() {
    // Ten cycles a second offer up to about 40 commands a second. With 16 at once and one second
    // for each, only about 16 a second can finish, so the churn keeps pressing on the quota.
    const std::string fourCommands =
        rawCommand + "\r\n" + rawCommand + "\r\n" + rawCommand + "\r\n" + rawCommand + "\r\n";
    while (!stopping) {
        const int fd = connectLoopback(port);
        if (fd >= 0) {
            // MSG_NOSIGNAL turns a connection the server has already closed into a failed send,
            // where SIGPIPE would end the whole soak run.
            if (::send(fd, fourCommands.data(), fourCommands.size(), MSG_NOSIGNAL) > 0) ++cycles;
            ::close(fd);
        }
        std::this_thread::sleep_for(100ms);
    }
}

} // namespace telvina
