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
int helloClient(int port, std::string& why)
{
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
    bool openUntil(int port, std::size_t count, std::string& why)
    {
        while (fds.size() < count) {
            const int fd = helloClient(port, why);
            if (fd < 0) return false;
            fds.push_back(fd);
        }
        return true;
    }
    void closeLast(std::size_t count)
    {
        for (; count > 0 && !fds.empty(); --count) {
            closeAbortive(fds.back());
            fds.pop_back();
        }
    }
    std::size_t size() const { return fds.size(); }
    // Whether the server still answers a hello on the client's connection.
    bool answersHello(std::size_t index) const
    {
        std::string buffer;
        return index < fds.size() && sendAll(fds[index], "STLI\r\n") &&
               readLine(fds[index], buffer, milliseconds(2000)).value_or("").rfind("error_ind SUCCESS STLI", 0) == 0;
    }

private:
    std::vector<int> fds;
};

// Kilobytes of resident memory per idle client at kIdleClients clients; negative on failure.
double memoryPerClient(int port, cChild& program, std::string& why)
{
    std::this_thread::sleep_for(milliseconds(300));
    const long before = program.residentKb();
    cClients clients;
    if (!clients.openUntil(port, kIdleClients, why)) return -1;
    std::this_thread::sleep_for(milliseconds(500));
    return static_cast<double>(program.residentKb() - before) / kIdleClients;
}

// How long until a new client is served again, tried every half second for the seconds.
std::string recovery(int port, double seconds)
{
    const auto start = Clock::now();
    std::string why;
    while (secondsSince(start) < seconds) {
        const int fd = helloClient(port, why);
        if (fd >= 0) {
            closeAbortive(fd);
            return "a new client was served after " + formatFigure(secondsSince(start)) + " s";
        }
        std::this_thread::sleep_for(milliseconds(500));
    }
    return "no new client served within " + formatFigure(seconds) + " s (" + why + ")";
}

// Opens clients until the server stops taking them; the number held and a description of the
// failure and of what the server did then.
std::size_t largest(cBenchServer& server, long limit, std::string& how)
{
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
    // The server tries to listen again every 30 seconds: each wait spans one try at least.
    clients.closeLast(32);
    const std::string afterSome = recovery(server.port(), 40);
    how += "; after 32 clients left: " + afterSome;
    if (afterSome.rfind("no new client", 0) == 0) {
        clients.closeLast(clients.size());
        how += "; after all left: " + recovery(server.port(), 40);
    }
    return held;
}

} // namespace

std::vector<st_BenchRow> runScale(const st_BenchOptions& options)
{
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
        cChild program({ TELVINA_REFERENCE_BINARY, std::to_string(port) }, folder.path(), folder.path() + "out.txt");
        if (waitListening(port, milliseconds(5000))) reference = memoryPerClient(port, program, referenceWhy);
    }
    rows.push_back({ "resident memory per idle client at 1000 clients [KiB]", project, "minimal reference server",
                     reference, why.empty() && referenceWhy.empty() ? "" : why + " " + referenceWhy });

    cBenchServer server("", {}, options.scaleDescriptors);
    std::string how = "server did not start";
    const std::size_t held = server.started() ? largest(server, options.scaleDescriptors, how) : 0;
    rows.push_back({ "largest number of idle clients", static_cast<double>(held),
                     "descriptor limit given to the server", static_cast<double>(options.scaleDescriptors), how });
    return rows;
}

} // namespace bench
