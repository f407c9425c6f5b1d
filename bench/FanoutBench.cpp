// Event fan-out: one phone notification, its event line at N monitoring clients.
#include "BenchNet.h"
#include "BenchProcess.h"
#include "BenchTls.h"
#include "Benchmarks.h"

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/epoll.h>

#include <algorithm>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace telvina {

namespace bench {

namespace {

// Times how long one phone notification takes to reach the last of N monitoring clients and
// reports the 50th and 99th percentiles. For 1, 100 and 1000 clients, runFanout runs the server
// and then the minimal reference program, each in its own scope, and hands their ports to measure.
// There cSubscribers connects and subscribes the clients first, then plays one notification per
// round and waits through epoll for a line at each of them. The largest size is repeated beside
// clients that never read, and a further run compares TLS with plain TCP. Lines that a client
// receives ahead of its round are carried over in the subscribers' pending counts.
const std::string kQuery = "extension=301&action=onIncomingCall&local=301&remote=555";

// N clients monitoring extension 301 on one server, watched through one epoll set; over TLS when
// tlsPort is not 0 (the phone still reports to the plain port).
class cSubscribers {
public:
    // Clients that cannot connect or get no reply to MonitorStart are left out, so count() may be
    // below the number asked for; note() reports the difference.
    cSubscribers(int port, int count, int tlsPort = 0) : epoll(::epoll_create1(EPOLL_CLOEXEC)) {
        for (int i = 0; i < count; ++i) {
            const int fd = connectLoopback(tlsPort != 0 ? tlsPort : port);
            if (fd < 0) continue;
            std::unique_ptr<cTlsClient> tls = tlsPort != 0 ? std::make_unique<cTlsClient>(fd) : nullptr;
            if (!monitor(fd, tls.get())) {
                // The TLS session was built on this descriptor, so it is destroyed while the
                // descriptor is still open. The destructor keeps the same order.
                tls.reset();
                ::close(fd);
                continue;
            }
            // The event carries the client's index, not its descriptor, so that awaitLines can
            // reach fds, sessions and pending with one number. The size before the push is that
            // index: the first client gets 0. The three vectors must therefore stay in step.
            epoll_event event{EPOLLIN, {.u32 = static_cast<uint32_t>(fds.size())}};
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
            fds.push_back(fd);
            sessions.push_back(std::move(tls));
        }
        pending.assign(fds.size(), 0);
    }
    ~cSubscribers() {
        sessions.clear();
        for (const int fd : fds) closeAbortive(fd);
        ::close(epoll);
    }
    std::size_t count() const { return fds.size(); }

    // Seconds from the notification's start to the last client's whole line; negative when some
    // client had no line within the limit.
    double round(int port) {
        // The clock starts before the phone connects, so a round includes the connection set-up
        // and the sending of the request.
        const auto start = Clock::now();
        const int phone = connectLoopback(port);
        if (phone < 0 || !sendAll(phone, notificationRequest(kQuery))) {
            if (phone >= 0) ::close(phone);
            return -1;
        }
        const bool all = awaitLines(start + milliseconds(5000));
        // Taken before the phone's answer is read, so that the wait for the server to close that
        // connection is not part of the figure.
        const double seconds = secondsSince(start);
        // Waits until the server has finished with this phone, for at most 5 s, before the next
        // round opens another.
        readUntilClosed(phone, milliseconds(5000));
        ::close(phone);
        return all ? seconds : -1;
    }

private:
    static bool monitor(int fd, cTlsClient* tls) {
        const std::string request = "MonitorStart 301\r\n";
        if (!tls) {
            std::string buffer;
            return sendAll(fd, request) && readLine(fd, buffer, milliseconds(5000));
        }
        // The handshake, the request and its reply run while the session still blocks. It stops
        // blocking only afterwards, because newLines is called from the epoll loop and must not
        // hold up the other clients.
        if (!tls->handshake() || !tls->sendAll(request) || tls->readLine(5000).empty()) return false;
        tls->stopBlocking();
        return true;
    }
    // Line feeds that arrived at the client, -1 when its connection ended.
    int newLines(uint32_t index) {
        if (sessions[index]) return sessions[index]->countNewLines();
        char chunk[4096];
        const ssize_t got = ::recv(fds[index], chunk, sizeof chunk, MSG_DONTWAIT);
        // Counting line feeds lets a line split over two reads count once, when its end arrives. A
        // closed connection gives 0 and a failed read -1, and awaitLines adds neither.
        return got <= 0 ? static_cast<int>(got) : static_cast<int>(std::count(chunk, chunk + got, '\n'));
    }

    // Reads until every client has received one more CR LF; false when the deadline passes.
    bool awaitLines(Clock::time_point deadline) {
        std::size_t waiting = fds.size();
        std::vector<char> seen(fds.size(), 0);
        // A client that read two line ends at once had one counted and one left in pending. That
        // one is used here, since its bytes have already left the socket and epoll would not
        // report them again.
        for (std::size_t index = 0; index < fds.size(); ++index)
            if (pending[index] > 0) {
                seen[index] = 1;
                --pending[index];
                --waiting;
            }
        epoll_event events[256];
        while (waiting > 0 && Clock::now() < deadline) {
            // The 100 ms limit brings the loop back to the deadline check when nothing arrives, so
            // a round may overrun its deadline by about that much. Clients beyond the 256 events
            // are reported by the next call.
            const int ready = ::epoll_wait(epoll, events, 256, 100);
            for (int i = 0; i < ready; ++i) {
                const uint32_t index = events[i].data.u32;
                const int lines = newLines(index);
                if (lines > 0) pending[index] += lines;
                // seen lets each client lower waiting only once per round. Further lines stay in
                // pending for the next round.
                if (!seen[index] && pending[index] > 0) {
                    seen[index] = 1;
                    --pending[index];
                    --waiting;
                }
            }
        }
        return waiting == 0;
    }

    int epoll;
    std::vector<int> fds;
    std::vector<std::unique_ptr<cTlsClient>> sessions; // per client; null for a plain one
    std::vector<int> pending;                          // whole lines received and not yet counted, per client
};

// The percentiles are in milliseconds, lost counts rounds and clients is how many really
// subscribed. All stay 0 when nothing was measured.
struct st_Latency {
    double p50 = 0, p99 = 0;
    int lost = 0;
    std::size_t clients = 0;
};

// Clients that monitor extensions 301 and 302 and never read, with small receive buffers; big
// events of 302 fill their buffers and leave most of their output queue's limit taken.
class cStuckClients {
public:
    cStuckClients(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Set before connect, so that the small window already applies when the connection is
            // made.
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::string buffer;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                !sendAll(fd, "MonitorStart 301\r\nMonitorStart 302\r\n") || !readLine(fd, buffer, milliseconds(5000)) ||
                !readLine(fd, buffer, milliseconds(5000))) {
                ::close(fd);
                continue;
            }
            fds.push_back(fd);
        }
        // Twenty notifications with 30000 digits each make 600000 bytes of party number for every
        // stuck client. The measured subscribers monitor only 301, so these events are not meant
        // for them.
        const std::string big = "extension=302&action=onIncomingCall&local=302&remote=" + std::string(30000, '5');
        for (int i = 0; i < 20; ++i) notify(port, big);
    }
    ~cStuckClients() {
        for (const int fd : fds) closeAbortive(fd);
    }
    std::size_t count() const { return fds.size(); }

private:
    std::vector<int> fds;
};

st_Latency measure(int port, int clients, int tlsPort = 0) {
    cSubscribers subscribers(port, clients, tlsPort);
    st_Latency latency{0, 0, 0, subscribers.count()};
    const int rounds = clients >= 1000 ? 100 : 200;
    std::vector<double> samples;
    // The first 10 rounds warm up and give no sample, but a lost one among them still counts in
    // lost. With 1000 clients that makes 110 rounds and at most 100 samples.
    for (int i = 0; i < rounds + 10; ++i) {
        const double seconds = subscribers.round(port);
        if (seconds < 0)
            ++latency.lost;
        else if (i >= 10)
            samples.push_back(seconds * 1000);
    }
    latency.p50 = percentile(samples, 50);
    latency.p99 = percentile(samples, 99);
    return latency;
}

// Empty when every client subscribed and no round was lost. With 2 rounds lost by the first and
// none by the second it ends in "2 / 0". For the TLS rows, "reference" stands for the plain
// clients.
std::string note(const st_Latency& project, const st_Latency& reference, int clients) {
    std::string text;
    if (project.clients != static_cast<std::size_t>(clients))
        text += "server took " + std::to_string(project.clients) + " clients; ";
    if (reference.clients != static_cast<std::size_t>(clients))
        text += "reference took " + std::to_string(reference.clients) + " clients; ";
    if (project.lost || reference.lost)
        text += "rounds without every line: " + std::to_string(project.lost) + " / " + std::to_string(reference.lost);
    return text;
}

// The same fan-out to clients that monitor over the TLS port, against plain clients of the same
// server build in the same run: the cost of TLS.
std::vector<st_BenchRow> fanoutOverTls(int clients) {
    cTempFolder certificates;
    if (!writeSelfSignedCertificate(certificates.path())) return {{"fan-out over TLS", 0, "", 0, "no certificate"}};
    const int tlsPort = freeTcpPort();
    // File names are appended directly to path(), which must therefore end with a slash.
    const std::string options = "serverTlsPort=" + std::to_string(tlsPort) +
                                "\nserverTlsCertificateFile=" + certificates.path() +
                                "server.pem\nserverTlsKeyFile=" + certificates.path() + "server.key\n";
    st_Latency secure, plain;
    {
        cBenchServer server(options + "phone 301@127.0.0.1 plain.json\n", {{"plain.json", phoneDefinition(1, false)}});
        if (!server.started() || !waitListening(tlsPort, milliseconds(5000)))
            return {{"fan-out over TLS", 0, "", 0, "TLS port did not open: " + server.output()}};
        // The two runs follow each other on one server; the TLS subscribers are closed when the
        // first call returns, before the plain ones connect.
        secure = measure(server.port(), clients, tlsPort);
        plain = measure(server.port(), clients);
    }
    const std::string name = "fan-out to " + std::to_string(clients) + " clients over TLS";
    return {{name + ", p50 [ms]", secure.p50, "the same over plain TCP", plain.p50, note(secure, plain, clients)},
            {name + ", p99 [ms]", secure.p99, "the same over plain TCP", plain.p99, ""}};
}

} // namespace

// The 1000 clients again, with 10 clients subscribed before them that never read. The reference
// server writes with blocking sends and would wait for ever on those, so its figures stand
// without them.
std::vector<st_BenchRow> stuckRows(const st_Latency& reference) {
    constexpr int stuck = 10, clients = 1000;
    cBenchServer server("phone 301@127.0.0.1 plain.json\nphone 302@127.0.0.1 plain.json\n",
                        {{"plain.json", phoneDefinition(1, false)}});
    if (!server.started()) return {{"fan-out with clients that never read", 0, "", 0, "server did not start"}};
    // Lives until the function returns, so these clients stay connected during the whole
    // measurement.
    cStuckClients stuckClients(server.port(), stuck);
    const st_Latency project = measure(server.port(), clients);
    std::string text = note(project, reference, clients);
    if (stuckClients.count() != stuck)
        text += "only " + std::to_string(stuckClients.count()) + " clients that never read; ";
    text += "reference without the clients that never read";
    const std::string name = "fan-out to 1000 clients, 10 more that never read";
    return {{name + ", p50 [ms]", project.p50, "minimal reference server", reference.p50, text},
            {name + ", p99 [ms]", project.p99, "minimal reference server", reference.p99, ""}};
}

std::vector<st_BenchRow> runFanout(const st_BenchOptions&) {
    std::vector<st_BenchRow> rows;
    for (const int clients : {1, 100, 1000}) {
        st_Latency project, reference;
        {
            cBenchServer server("phone 301@127.0.0.1 plain.json\n", {{"plain.json", phoneDefinition(1, false)}});
            // Ends the whole benchmark with this single row; rows gathered for smaller client
            // counts are dropped.
            if (!server.started()) return {{"fan-out", 0, "", 0, "server did not start: " + server.output()}};
            project = measure(server.port(), clients);
        }
        {
            cTempFolder folder;
            const int port = freeTcpPort();
            cChild program({TELVINA_REFERENCE_BINARY, std::to_string(port)}, folder.path(), folder.path() + "out.txt");
            // If the program does not listen within 5 s, reference keeps its zeros and the note
            // says that it took 0 clients.
            if (waitListening(port, milliseconds(5000))) reference = measure(port, clients);
        }
        const std::string name = "fan-out to " + std::to_string(clients) + " client" + (clients > 1 ? "s" : "");
        const std::string text = note(project, reference, clients);
        rows.push_back({name + ", p50 [ms]", project.p50, "minimal reference server", reference.p50, text});
        rows.push_back({name + ", p99 [ms]", project.p99, "minimal reference server", reference.p99, ""});
        // stuckRows always measures 1000 clients, so only the reference figures of that size can
        // stand beside it.
        if (clients == 1000)
            for (st_BenchRow& row : stuckRows(reference)) rows.push_back(std::move(row));
    }
    for (st_BenchRow& row : fanoutOverTls(100)) rows.push_back(std::move(row));
    return rows;
}

} // namespace bench

} // namespace telvina
