// Memory floods against the server's one memory budget (serverMemoryBudgetMB, 256 MB by default):
// 2,000 connections from 8 loopback addresses each sending 1 MB without a line end, and 1,000
// clients that never read while 7 KB event lines flow to them. The figures are the server's
// highest resident memory during each flood, beside the budget plus 64 MB, and the time of a normal
// client's MonitorStart during the flood, beside the same request on the quiet server.
#include "BenchNet.h"
#include "BenchProcess.h"
#include "Benchmarks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace telvina {

namespace bench {

namespace {

constexpr int kInputConnections = 2000;
constexpr int kSourceAddresses = 8;
constexpr std::size_t kUnfinishedLine = 1024 * 1024;
constexpr int kSilentClients = 1000;
constexpr std::size_t kEventParty = 7000; // the remote party: the event line is some 7 KB
constexpr double kBoundMb = 256 + 64;

// A connection to 127.0.0.1:port from source (a loopback address), or -1; with receiveBuffer,
// the socket takes that little, so that what the server sends it waits in the server.
int connectFrom(const std::string& source, int port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!bindSource(fd, source) || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends what the server takes of bytes; the server may close the connection meanwhile.
void sendWhatIsTaken(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t done = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (done <= 0) return;
        sent += static_cast<std::size_t>(done);
    }
}

// The server's resident memory, sampled every 20 ms until stopped; the highest in megabytes.
class cPeakMemory {
public:
    explicit cPeakMemory(cChild& server)
        : sampler([this, &server] {
              while (!stopping) {
                  peakKb = std::max(peakKb.load(), server.residentKb());
                  std::this_thread::sleep_for(milliseconds(20));
              }
          }) {}
    ~cPeakMemory() { stop(); }
    double stop() {
        stopping = true;
        if (sampler.joinable()) sampler.join();
        return static_cast<double>(peakKb) / 1024.0;
    }

private:
    std::atomic<bool> stopping{false};
    std::atomic<long> peakKb{0};
    std::thread sampler;
};

// Milliseconds of the slowest MonitorStart of 202 by a new client, asked every 100 ms while busy
// is true (at least once); negative when one was not answered within 5 s.
double slowestMonitorStart(int port, const std::atomic<bool>& busy) {
    double slowest = 0;
    do {
        const auto start = Clock::now();
        const int fd = connectLoopback(port, milliseconds(5000));
        std::string buffer;
        const bool answered = fd >= 0 && sendAll(fd, "MonitorStart 202\r\n") &&
                              readLine(fd, buffer, milliseconds(5000)).value_or("").starts_with("error_ind SUCCESS");
        if (fd >= 0) closeAbortive(fd);
        if (!answered) return -1;
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(milliseconds(100));
    } while (busy);
    return slowest;
}

std::map<std::string, std::string> phones() { return {{"phone.json", phoneDefinition(freeTcpPort(), false)}}; }
const std::string kPhoneLines = "phone 201@127.0.0.1 phone.json\nphone 202@127.0.0.1 phone.json\n";

struct st_Flood {
    double peakMb = 0;
    double quietMonitorMs = 0;
    double busyMonitorMs = 0;
};

// Runs flood on a new server with a normal client asking meanwhile.
template <typename Flood>
st_Flood measure(Flood flood) {
    cBenchServer server(kPhoneLines, phones(), 16384);
    st_Flood result;
    if (!server.started()) return result;
    std::atomic<bool> quiet{false};
    result.quietMonitorMs = slowestMonitorStart(server.port(), quiet);
    std::atomic<bool> busy{true};
    cPeakMemory peak(server.process());
    std::thread asker([&] { result.busyMonitorMs = slowestMonitorStart(server.port(), busy); });
    flood(server.port());
    busy = false;
    asker.join();
    result.peakMb = peak.stop();
    return result;
}

// 2,000 connections, 250 from each of 8 addresses, each 1 MB without a line end, all kept open
// until the last has sent.
void inputFlood(int port) {
    const std::string line(kUnfinishedLine, 'x');
    std::vector<std::vector<int>> open(kSourceAddresses);
    std::vector<std::thread> senders;
    for (int a = 0; a < kSourceAddresses; ++a) {
        senders.emplace_back([&, a] {
            const std::string source = "127.0.0." + std::to_string(2 + a);
            for (int i = 0; i < kInputConnections / kSourceAddresses; ++i) {
                const int fd = connectFrom(source, port);
                if (fd < 0) continue;
                sendWhatIsTaken(fd, line);
                open[a].push_back(fd);
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    std::this_thread::sleep_for(milliseconds(500));
    for (const std::vector<int>& fds : open)
        for (const int fd : fds) closeAbortive(fd);
}

// 1,000 clients monitoring 201 that never read (with small receive buffers), then 7 KB events
// for 3 s.
void outputFlood(int port) {
    std::vector<int> silent;
    for (int i = 0; i < kSilentClients; ++i) {
        const int fd = connectFrom("127.0.0.1", port, 4096);
        std::string buffer;
        if (fd >= 0 && sendAll(fd, "MonitorStart 201\r\n") && readLine(fd, buffer, milliseconds(5000))) {
            silent.push_back(fd);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    const std::string request =
        notificationRequest("extension=201&action=onIncomingCall&local=201&remote=" + std::string(kEventParty, '5'));
    const auto end = Clock::now() + milliseconds(3000);
    while (Clock::now() < end) {
        const int phone = connectLoopback(port);
        if (phone < 0) continue;
        if (sendAll(phone, request)) (void)readUntilClosed(phone, milliseconds(2000));
        ::close(phone);
    }
    for (const int fd : silent) closeAbortive(fd);
}

void addRows(std::vector<st_BenchRow>& rows, const std::string& what, const st_Flood& flood) {
    rows.push_back({what + ": highest resident memory (MB)", flood.peakMb, "budget 256 MB + 64 MB", kBoundMb,
                    "below 1: within the bound"});
    rows.push_back({what + ": slowest MonitorStart of a normal client (ms)", flood.busyMonitorMs,
                    "the same on the quiet server", flood.quietMonitorMs,
                    flood.busyMonitorMs < 0 ? "a MonitorStart was not answered within 5 s" : "lower is better"});
}

} // namespace

std::vector<st_BenchRow> runFlood(const st_BenchOptions&) {
    std::vector<st_BenchRow> rows;
    addRows(rows, "2,000 unfinished 1 MB lines from 8 addresses", measure(inputFlood));
    addRows(rows, "1,000 clients that never read, 7 KB events", measure(outputFlood));
    return rows;
}

} // namespace bench

} // namespace telvina
