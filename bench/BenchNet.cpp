/*
 * Opens, uses and closes IPv4 TCP sockets through POSIX calls and hands plain descriptors to the
 * caller, who closes them. The timed reads and connects turn their limit into one deadline, and
 * waitFor() polls against it, so a retry does not start the limit anew. connectLoopback(),
 * notify() and waitListening() all rest on connectTo(), while readLine() receives bytes and leaves
 * the splitting to takeLine(). Failures come back as -1, false or empty values.
 */
#include "BenchNet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace telvina {

namespace bench {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Never negative, because poll() takes a negative timeout as "wait for ever". A deadline already
// passed gives 0, which makes poll() look once and return.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events on fd until the deadline; false when it passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    pollfd entry{fd, events, 0};
    for (;;) {
        // The time left is worked out again on each pass, so signals that interrupt the poll
        // cannot lengthen the wait. A result above 0 can also mean an error or a hang-up on the
        // socket; the call that follows finds out which.
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

} // namespace

long raiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit up to the hard one without privileges.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

int listenLoopback(int& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before bind(), so that a port whose old connections are still in TIME_WAIT can be bound
    // again.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    // The steps stop at the first failure. getsockname() overwrites address with the bound one, so
    // after a request for port 0 it holds the port that the kernel picked.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Lets the kernel pick a port by listening on port 0, then closes the socket. Nothing holds the
// port after that, so use it soon. The result is 0 when no socket could be opened.
int freeTcpPort() {
    int port = 0;
    const int fd = listenLoopback(port);
    if (fd >= 0) ::close(fd);
    return port;
}

int connectLoopback(int port, milliseconds limit) { return connectTo("127.0.0.1", port, limit); }

std::string ownAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "";
    std::string found;
    for (const ifaddrs* item = list; item != nullptr && found.empty(); item = item->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || (item->ifa_flags & IFF_LOOPBACK) ||
            !(item->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr, text, sizeof text))
            found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// The port in local stays 0 and IP_BIND_ADDRESS_NO_PORT puts off its choice until connect(), when
// the destination is known too. Call this before connecting.
bool bindSource(int fd, const std::string& source) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    return ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) == 1 &&
           ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

// Connects in non-blocking mode, since a blocking connect() would ignore the limit, and switches
// the socket back to blocking before returning it.
int connectTo(const std::string& host, int port, milliseconds limit, const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (!source.empty() && !bindSource(fd, source)) {
        // close() may change errno, which the caller reads for the reason of the failure.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    sockaddr_in address = loopback(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // POLLOUT says that the attempt is over, not that it succeeded; SO_ERROR holds the outcome, 0
    // for a connection.
    if (result != 0 && errno == EINPROGRESS && waitFor(fd, POLLOUT, Clock::now() + limit)) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        result = error == 0 ? 0 : -1;
        errno = error != 0 ? error : ETIMEDOUT;
    } else if (result != 0 && errno == EINPROGRESS) {
        errno = ETIMEDOUT;
    }
    if (result != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Without Nagle's algorithm a short request leaves at once instead of waiting for earlier data
    // to be acknowledged, which would distort measured times.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send() may take just part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that would end the benchmark.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string readUntilClosed(int fd, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string text;
    char chunk[4096];
    while (waitFor(fd, POLLIN, deadline)) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

std::optional<std::string> takeLine(std::string& buffer) {
    // With "ab\r\ncd" in buffer, end is 2: "ab\r\n" is returned and "cd" stays. A line feed alone
    // ends no line.
    const std::size_t end = buffer.find("\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, end + 2);
    buffer.erase(0, end + 2);
    return line;
}

std::optional<std::string> readLine(int fd, std::string& buffer, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char chunk[4096];
    for (;;) {
        // Looks in buffer before waiting, because an earlier recv() may have brought several lines
        // and the socket may stay silent. After a timeout a partial line remains in buffer for the
        // next call.
        if (auto line = takeLine(buffer)) return line;
        if (!waitFor(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

void closeAbortive(int fd) {
    // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

// The query goes in as it is, so it must already be URL-encoded. "Connection: close" asks the
// server to end the connection, which is what ends the read in notify().
std::string notificationRequest(const std::string& query) {
    return "GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

bool notify(int port, const std::string& query, const std::string& address) {
    const int fd = connectTo(address, port);
    if (fd < 0) return false;
    const bool sent = sendAll(fd, notificationRequest(query));
    const std::string answer = sent ? readUntilClosed(fd, milliseconds(5000)) : "";
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

bool waitListening(int port, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // An attempt may take 200 ms and is followed by a 20 ms pause, so the last one can end a
        // little after the deadline.
        const int fd = connectLoopback(port, milliseconds(200));
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

} // namespace bench

} // namespace telvina
