// Scale: idle clients connected to one server (each has said hello and waits).
#include "BenchNet.h"
#include "BenchProcess.h"
#include "Benchmarks.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace telvina {

namespace bench {

namespace {

constexpr int kIdleClients = 1000;
constexpr std::size_t kManyClients = 10000;
constexpr double kThreadBound = 64;
// The most idle clients asked for, and the clients one holder process opens (below its own
// descriptor limit, and well within one source address's ephemeral ports).
constexpr std::size_t kMostClients = 50000;
constexpr std::size_t kClientsPerHolder = 12500;

// Connects (from source, when given) and says hello; the socket when the hello was answered, else
// -1 with why.
int helloClient(int port, std::string& why, const std::string& source = "") {
    const int fd = connectTo("127.0.0.1", port, milliseconds(2000), source);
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
    // Opens clients (from source, when given) until count are connected; false (with why) at the
    // first that fails.
    bool openUntil(int port, std::size_t count, std::string& why, const std::string& source = "") {
        while (fds.size() < count) {
            const int fd = helloClient(port, why, source);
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

// What kManyClients idle clients cost a program on two processors.
struct st_ManyClients {
    double perClientKb = -1;
    long threads = -1;
    std::string why; // why fewer were held, empty when all were
};

st_ManyClients openMany(int port, cChild& program, cClients& clients) {
    std::this_thread::sleep_for(milliseconds(300));
    const long before = program.residentKb();
    st_ManyClients many;
    if (!clients.openUntil(port, kManyClients, many.why))
        many.why = "only " + std::to_string(clients.size()) + " clients: " + many.why;
    std::this_thread::sleep_for(milliseconds(500));
    if (clients.size() > 0)
        many.perClientKb = static_cast<double>(program.residentKb() - before) / static_cast<double>(clients.size());
    many.threads = program.threads();
    return many;
}

// 10,000 idle clients of a server that runs on two processors, and of the reference on two: the
// server's threads and resident memory per client, and the time a new client beside them waits
// for its hello's answer, against the bounds they must keep.
std::vector<st_BenchRow> twoProcessorRows() {
    cBenchServer server("", {}, 16384, 2);
    if (!server.started()) return {{"10,000 idle clients on 2 processors", 0, "", 0, "server did not start"}};
    cClients clients;
    const st_ManyClients project = openMany(server.port(), server.process(), clients);
    std::string why;
    const auto start = Clock::now();
    const int fd = helloClient(server.port(), why);
    const double served = fd >= 0 ? secondsSince(start) * 1000 : -1;
    if (fd >= 0) closeAbortive(fd);
    clients.closeLast(clients.size());

    st_ManyClients reference;
    {
        cTempFolder folder;
        const int port = freeTcpPort();
        cChild program({TELVINA_REFERENCE_BINARY, std::to_string(port)}, folder.path(), folder.path() + "out.txt",
                       16384, false, 2);
        cClients referenceClients;
        if (waitListening(port, milliseconds(5000))) reference = openMany(port, program, referenceClients);
    }
    return {{"server threads at 10,000 idle clients, 2 processors", static_cast<double>(project.threads),
             "bound (fewer than)", kThreadBound, project.why},
            {"resident memory per idle client at 10,000 clients, 2 processors [KiB]", project.perClientKb,
             "minimal reference server, the same", reference.perClientKb, project.why + " " + reference.why},
            {"new client served beside 10,000 idle clients, 2 processors [ms]", served, "bound", 1000,
             fd >= 0 ? "" : "not served: " + why}};
}

// A child process that opens idle clients from one source address until it holds count or one
// fails, tells its parent how many it holds (and why it stopped), and holds them until its parent
// closes the pipe to it (or ends).
class cHolder {
public:
    cHolder(int port, const std::string& source, std::size_t count) {
        int report[2], stop[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
        child = ::fork();
        if (child == 0) {
            ::close(report[0]);
            ::close(stop[1]);
            hold(port, source, count, report[1], stop[0]);
        }
        ::close(report[1]);
        ::close(stop[0]);
        reportFd = report[0];
        stopFd = stop[1];
    }
    ~cHolder() {
        if (stopFd >= 0) ::close(stopFd);
        if (reportFd >= 0) ::close(reportFd);
        if (child > 0) ::waitpid(child, nullptr, 0);
    }
    cHolder(const cHolder&) = delete;
    cHolder& operator=(const cHolder&) = delete;

    // The clients the child holds, once it has opened them; why it stopped short, if it did.
    std::size_t held(std::string& why) {
        std::string text;
        char chunk[512];
        for (ssize_t got; reportFd >= 0 && (got = ::read(reportFd, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<std::size_t>(got));
        const std::size_t newline = text.find('\n');
        if (newline == std::string::npos) {
            why = "the holder of clients failed";
            return 0;
        }
        why = text.substr(newline + 1);
        return std::strtoul(text.c_str(), nullptr, 10);
    }

private:
    [[noreturn]] static void hold(int port, const std::string& source, std::size_t count, int report, int stop) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::string why;
        {
            cClients clients;
            clients.openUntil(port, count, why, source);
            const std::string text = std::to_string(clients.size()) + "\n" + why;
            if (::write(report, text.data(), text.size()) < 0) ::_exit(1);
            ::close(report);
            char byte;
            while (::read(stop, &byte, 1) > 0) {
            }
        }
        ::_exit(0);
    }

    pid_t child = -1;
    int reportFd = -1;
    int stopFd = -1;
};

// As many idle clients as the server holds, up to kMostClients, with the descriptors it takes
// (as many as this process may give it): opened by holder processes one after another, each from
// an address of its own, until one stops short.
st_BenchRow mostClientsRow() {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    const long wanted = static_cast<long>(kMostClients) + 1000;
    const long given = own.rlim_max == RLIM_INFINITY ? wanted : std::min<long>(wanted, static_cast<long>(own.rlim_max));
    cBenchServer server("", {}, given);
    std::string note =
        "server's descriptor limit " + std::to_string(given) + (given < wanted ? " (this machine's hard limit)" : "");
    if (!server.started())
        return {"largest number of idle clients, descriptor limit raised", 0, "goal", static_cast<double>(kMostClients),
                "server did not start"};
    std::vector<std::unique_ptr<cHolder>> holders;
    std::size_t total = 0;
    std::string why;
    for (std::size_t opened = 0; opened < kMostClients && why.empty(); opened += kClientsPerHolder) {
        const std::string source = "127.0.1." + std::to_string(holders.size() + 1);
        const std::size_t count = std::min(kClientsPerHolder, kMostClients - opened);
        holders.push_back(std::make_unique<cHolder>(server.port(), source, count));
        total += holders.back()->held(why);
    }
    note += why.empty() ? "" : "; next client: " + why;
    note += server.process().running()
                ? "; server ran on with " + std::to_string(server.process().threads()) + " threads, " +
                      std::to_string(server.process().residentKb() / 1024) + " MiB resident"
                : "; server ended (" + server.process().ending() + ")";
    // The last first: each holder process also has the ends of the pipes to those before it.
    while (!holders.empty()) holders.pop_back();
    return {"largest number of idle clients, descriptor limit raised", static_cast<double>(total), "goal",
            static_cast<double>(kMostClients), note};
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
    rows.push_back(mostClientsRow());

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

} // namespace telvina
