// Scale: idle clients connected to one server (each has said hello and waits).
#include "BenchNet.h"
#include "BenchProcess.h"
#include "Benchmarks.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

constexpr int kIdleClients = 1000;

// Connects and says hello; the socket when the hello was answered, else -1 with why.
int helloClient(int port, std::string& why) {
    const int fd = connectLoopback(port, milliseconds(2000));
    if (fd < 0) {
        why = std::string("connect: ") + std::strerror(errno);
        return -1;
    }
    std::string buffer;
    if (!sendAll(fd, "STLI\r\n")) {
        why = "send failed";
    } else if (auto reply = readLine(fd, buffer, milliseconds(2000))) {
        if (reply->rfind("error_ind SUCCESS STLI", 0) == 0) return fd;
        why = "hello answered with " + *reply;
    } else {
        why = "connected, hello not answered within 2 s";
    }
    closeAbortive(fd);
    return -1;
}

class cClients {
public:
    ~cClients() { closeLast(fds.size()); }
    // Opens clients until count are connected; false (with why) at the first that fails.
    bool openUntil(int port, std::size_t count, std::string& why) {
        while (fds.size() < count) {
            const int fd = helloClient(port, why);
            if (fd < 0) return false;
            fds.push_back(fd);
        }
        return true;
    }
    void closeLast(std::size_t count) {
        for (; count > 0 && !fds.empty(); --count) {
            closeAbortive(fds.back());
            fds.pop_back();
        }
    }
    std::size_t size() const { return fds.size(); }
    // Whether the server still answers a hello on the client's connection.
    bool answersHello(std::size_t index) const {
        std::string buffer;
        return index < fds.size() && sendAll(fds[index], "STLI\r\n") &&
               readLine(fds[index], buffer, milliseconds(2000)).value_or("").rfind("error_ind SUCCESS STLI", 0) == 0;
    }

private:
    std::vector<int> fds;
};

// Kilobytes of resident memory per idle client at kIdleClients clients; negative on failure.
double memoryPerClient(int port, cChild& program, std::string& why) {
    std::this_thread::sleep_for(milliseconds(300));
    const long before = program.residentKb();
    cClients clients;
    if (!clients.openUntil(port, kIdleClients, why)) return -1;
    std::this_thread::sleep_for(milliseconds(500));
    return static_cast<double>(program.residentKb() - before) / kIdleClients;
}

// Seconds until a new client is served again, tried every 10 ms for the seconds; negative (with
// why) when none was.
double recovery(int port, double seconds, std::string& why) {
    const auto start = Clock::now();
    while (secondsSince(start) < seconds) {
        const int fd = helloClient(port, why);
        if (fd >= 0) {
            closeAbortive(fd);
            return secondsSince(start);
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
}

std::string describe(double recovered, double seconds, const std::string& why) {
    return recovered >= 0 ? "a new client was served after " + formatFigure(recovered) + " s"
                          : "no new client served within " + formatFigure(seconds) + " s (" + why + ")";
}

// Opens clients until the server stops taking them; the number held, a description of the
// failure and of what the server did then, and the seconds until a new client was served after
// 32 clients left (negative: none was).
std::size_t largest(cBenchServer& server, long limit, std::string& how, double& recovered) {
    cClients clients;
    std::string why;
    const std::size_t cap = static_cast<std::size_t>(limit) + 64;
    if (clients.openUntil(server.port(), cap, why)) {
        how = "held every client up to " + std::to_string(cap);
        return clients.size();
    }
    const std::size_t held = clients.size();
    how = "next client: " + why;
    if (!server.process().running()) {
        how += "; server ended (" + server.process().ending() + ")";
        return held;
    }
    how += "; server ran on with " + std::to_string(server.process().threads()) + " threads";
    how += clients.answersHello(0) ? "; connected clients still served" : "; connected clients no longer served";
    // A listener that gave up would try again after 30 seconds: each wait spans one try at least.
    clients.closeLast(32);
    recovered = recovery(server.port(), 40, why);
    how += "; after 32 clients left: " + describe(recovered, 40, why);
    if (recovered < 0) {
        clients.closeLast(clients.size());
        const double afterAll = recovery(server.port(), 40, why);
        how += "; after all left: " + describe(afterAll, 40, why);
    }
    return held;
}

// 10,000 idle clients of a server that runs on two processors: resident memory per client and
// the time a new client beside them waits for its hello's answer, against the bounds they must keep.
std::vector<st_BenchRow> twoProcessorRows() {
    constexpr std::size_t kManyClients = 10000;
    cBenchServer server("", {}, 16384, 2);
    if (!server.started()) return {{"10,000 idle clients on 2 processors", 0, "", 0, "server did not start"}};
    std::this_thread::sleep_for(milliseconds(300));
    const long before = server.process().residentKb();
    cClients clients;
    std::string why;
    const bool all = clients.openUntil(server.port(), kManyClients, why);
    std::this_thread::sleep_for(milliseconds(500));
    const double perClient =
        static_cast<double>(server.process().residentKb() - before) / static_cast<double>(clients.size());
    const std::string held = all ? "" : "only " + std::to_string(clients.size()) + " clients: " + why;
    const auto start = Clock::now();
    const int fd = helloClient(server.port(), why);
    const double served = fd >= 0 ? secondsSince(start) * 1000 : -1;
    if (fd >= 0) closeAbortive(fd);
    return {{"resident memory per idle client at 10,000 clients, 2 processors [KiB]", perClient, "bound", 64, held},
            {"new client served beside 10,000 idle clients, 2 processors [ms]", served, "bound", 1000,
             fd >= 0 ? "" : "not served: " + why}};
}

} // namespace

std::vector<st_BenchRow> runScale(const st_BenchOptions& options) {
    std::vector<st_BenchRow> rows;
    double project = -1, reference = -1;
    std::string why, referenceWhy;
    {
        cBenchServer server("", {});
        if (server.started()) {
            project = memoryPerClient(server.port(), server.process(), why);
        }
    }
    {
        cTempFolder folder;
        const int port = freeTcpPort();
        cChild program({TELVINA_REFERENCE_BINARY, std::to_string(port)}, folder.path(), folder.path() + "out.txt");
        if (waitListening(port, milliseconds(5000))) reference = memoryPerClient(port, program, referenceWhy);
    }
    rows.push_back({"resident memory per idle client at 1000 clients [KiB]", project, "minimal reference server",
                    reference, why.empty() && referenceWhy.empty() ? "" : why + " " + referenceWhy});

    for (st_BenchRow& row : twoProcessorRows()) rows.push_back(std::move(row));

    cBenchServer server("", {}, options.scaleDescriptors);
    std::string how = "server did not start";
    double recovered = -1;
    const std::size_t held = server.started() ? largest(server, options.scaleDescriptors, how, recovered) : 0;
    rows.push_back({"largest number of idle clients", static_cast<double>(held), "descriptor limit given to the server",
                    static_cast<double>(options.scaleDescriptors), how});
    rows.push_back({"new client served after 32 clients left at the descriptor limit [s]", recovered,
                    "longest retry pause", 0.1, recovered < 0 ? "none served" : ""});
    return rows;
}

} // namespace bench
