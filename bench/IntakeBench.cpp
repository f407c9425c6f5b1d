// Notification intake: 64 phones report at once, each report on a new connection.
#include "BenchNet.h"
#include "BenchProcess.h"
#include "Benchmarks.h"

#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace telvina {

namespace bench {

namespace {

// One reporting thread per phone, so at most this many notifications are under way at once.
constexpr int kPhones = 64;
// The extension matches the phone configured for the servers below and the one the monitors ask
// for, so the reports concern a phone the server knows.
const std::string kQuery = "extension=301&action=onIncomingCall&local=301&remote=555";

// Both figures cover the measuring window only; what happened during the warm-up is subtracted.
struct st_Rate {
    double perSecond = 0;
    long failed = 0;
};

// Notifications per second over the measuring time, after a short warm-up; the phones connect
// to address.
st_Rate measureRate(int port, double seconds, const std::string& address = "127.0.0.1") {
    // The threads take these by reference, so they must all be joined before the function returns.
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> phones;
    // Each thread sends its next report only when the previous one has returned, so a slower
    // server lowers the rate instead of building up a backlog.
    for (int i = 0; i < kPhones; ++i)
        phones.emplace_back([&] {
            while (!stop) (notify(port, kQuery, address) ? done : failed)++;
        });
    std::this_thread::sleep_for(milliseconds(300));
    // The counters run on from the warm-up, so the window is a difference: 900 done before and
    // 6900 after, 2 s apart, give 3000 per second.
    const long before = done, failedBefore = failed;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long after = done;
    // The time is measured rather than taken from seconds, as a sleep may last longer than asked.
    const double elapsed = secondsSince(start);
    st_Rate rate{static_cast<double>(after - before) / elapsed, failed - failedBefore};
    // The rate is already computed here, so the winding down does not count. Without the flag the
    // joins would wait forever.
    stop = true;
    for (std::thread& phone : phones) phone.join();
    return rate;
}

// Clients that monitor extension 301 and read everything they are sent until stopped.
class cMonitors {
public:
    // A client that can't connect or gets no answer line is left out rather than ending the run;
    // count() then shows the shortfall.
    cMonitors(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = connectLoopback(port);
            std::string buffer;
            // Waiting for an answer line, whatever it says, keeps the measurement from starting
            // before the server has handled the request.
            if (fd < 0 || !sendAll(fd, "MonitorStart 301\r\n") || !readLine(fd, buffer, milliseconds(5000))) {
                if (fd >= 0) ::close(fd);
                continue;
            }
            fds.push_back(fd);
        }
        // Started after the list is complete, because drain() copies fds without a lock.
        reader = std::thread([this] { drain(); });
    }
    // The reader must have ended before the sockets are closed, since it still polls them until it
    // sees the flag.
    ~cMonitors() {
        stop = true;
        reader.join();
        for (const int fd : fds) closeAbortive(fd);
    }
    std::size_t count() const { return fds.size(); }
    long bytes() const { return received; }

private:
    void drain() {
        std::vector<pollfd> entries;
        for (const int fd : fds) entries.push_back({fd, POLLIN, 0});
        char chunk[65536];
        while (!stop) {
            // The timeout lets the loop look at stop about every 50 ms even when nothing arrives.
            // With no clients at all the poll just waits it out.
            if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
            for (const pollfd& entry : entries) {
                if (!(entry.revents & POLLIN)) continue;
                // One chunk at most from each socket per round, without blocking, so a busy client
                // can't keep the others from being read. The content is only counted.
                const ssize_t got = ::recv(entry.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (got > 0) received += got;
            }
        }
    }

    // Filled by the constructor and unchanged afterwards, which is why count() needs no lock.
    std::vector<int> fds;
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread reader;
};

// Expects folder to end with a slash, as file names are appended directly. With the daemon off,
// nginx stays the child process that was started, and the fixed 200 needs no file access.
std::string nginxConfig(const std::string& folder, int port) {
    return "daemon off;\nworker_processes auto;\npid " + folder + "nginx.pid;\nerror_log " + folder +
           "error.log;\nevents { worker_connections 8192; }\n"
           "http {\n  access_log off;\n  server {\n    listen 127.0.0.1:" +
           std::to_string(port) + ";\n    location / { return 200; }\n  }\n}\n";
}

// Empty when nothing failed, so that callers can test whether there is anything to note.
std::string failures(const st_Rate& rate) {
    return rate.failed ? std::to_string(rate.failed) + " notifications failed" : "";
}

// Every report is checked against the addresses of the phone's host, a name here: reports that
// come from this machine's own address (not a loopback one, which is always taken) are answered
// and refused, as the name stands for the loopback address.
st_BenchRow intakeFromAnotherAddress(const st_BenchOptions& options, double reference,
                                     const std::string& referenceNote) {
    // The project figure starts at 0 and stays so on the early returns, where the note tells why
    // nothing was measured.
    st_BenchRow row{"intake, 64 phones, phone host a name, reports checked against it [notifications/s]", 0,
                    "nginx, fixed 200", reference, referenceNote};
    const std::string address = ownAddress();
    if (address.empty()) {
        row.note = "this machine has no address but loopback";
        return row;
    }
    cBenchServer server("phone 301@localhost plain.json\n", {{"plain.json", phoneDefinition(1, false)}});
    if (!server.started()) {
        row.note = "server did not start: " + server.output();
        return row;
    }
    const st_Rate rate = measureRate(server.port(), options.seconds, address);
    row.project = rate.perSecond;
    row.note = "reports from " + address + "; " + failures(rate);
    return row;
}

} // namespace

// The nginx reference is measured first because its figure and note go into each of the rows that
// follow. Without nginx the reference stays 0 and the note says so.
std::vector<st_BenchRow> runIntake(const st_BenchOptions& options) {
    double reference = 0;
    std::string referenceNote = "nginx not installed";
    if (!options.nginx.empty()) {
        cTempFolder folder;
        int port = freeTcpPort();
        folder.write("nginx.conf", nginxConfig(folder.path(), port));
        // The -e option sends even errors from before the configuration is read to error.log,
        // which is the file quoted below when nginx does not come up.
        cChild nginx(
            {options.nginx, "-p", folder.path(), "-c", folder.path() + "nginx.conf", "-e", folder.path() + "error.log"},
            folder.path(), folder.path() + "output.txt");
        if (waitListening(port, milliseconds(5000))) {
            const st_Rate rate = measureRate(port, options.seconds);
            reference = rate.perSecond;
            referenceNote = failures(rate);
        } else {
            referenceNote = "nginx did not start: " + readText(folder.path() + "error.log");
        }
    }

    std::vector<st_BenchRow> rows;
    // Each round gets a new server, so the second does not inherit the first one's connections.
    // Comparing the two rows shows what passing events to ten clients costs the intake.
    for (const int monitors : {0, 10}) {
        cBenchServer server("phone 301@127.0.0.1 plain.json\n", {{"plain.json", phoneDefinition(1, false)}});
        st_BenchRow row{"intake, 64 phones, " + std::to_string(monitors) + " monitoring clients [notifications/s]", 0,
                        "nginx, fixed 200", reference, referenceNote};
        if (server.started()) {
            // Declared after the server and therefore destroyed before it: the clients stop
            // reading and close while the server still runs.
            cMonitors clients(server.port(), monitors);
            const st_Rate rate = measureRate(server.port(), options.seconds);
            row.project = rate.perSecond;
            std::string note = failures(rate);
            if (clients.count() != static_cast<std::size_t>(monitors))
                note += " only " + std::to_string(clients.count()) + " clients monitored";
            if (!note.empty()) row.note = note + (row.note.empty() ? "" : "; " + row.note);
        } else {
            row.note = "server did not start: " + server.output();
        }
        rows.push_back(row);
    }
    rows.push_back(intakeFromAnotherAddress(options, reference, referenceNote));
    return rows;
}

} // namespace bench

} // namespace telvina
