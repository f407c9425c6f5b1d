// Call-control round trip: MakeCall to "error_ind SUCCESS MakeCall", against the time the
// simulator itself takes from the dial request to its confirming report.
#include "BenchNet.h"
#include "BenchProcess.h"
#include "Benchmarks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace telvina {

namespace bench {

namespace {

constexpr int kRounds = 40;

// An action URL endpoint standing in for the server: records when each report arrived.
class cReportSink {
public:
    cReportSink() : listener(listenLoopback(sinkPort)) {
        worker = std::thread([this] { serve(); });
    }
    ~cReportSink() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        worker.join();
        ::close(listener);
    }
    int port() const { return sinkPort; }
    // Waits for the next report; the time it arrived, or nothing within the limit.
    std::optional<Clock::time_point> next(milliseconds limit) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, limit, [this] { return !reports.empty(); })) return std::nullopt;
        const Clock::time_point at = reports.front();
        reports.erase(reports.begin());
        return at;
    }

private:
    void serve() {
        while (!stopping) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            std::string request;
            char chunk[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                request.append(chunk, static_cast<std::size_t>(got));
            }
            {
                std::lock_guard lock(mutex);
                reports.push_back(Clock::now());
            }
            arrived.notify_all();
            sendAll(fd, "HTTP/1.1 200 Ok\r\n\r\n");
            ::close(fd);
        }
    }

    int sinkPort = 0;
    int listener;
    std::atomic<bool> stopping{false};
    std::mutex mutex; // guards reports
    std::condition_variable arrived;
    std::vector<Clock::time_point> reports;
    std::thread worker;
};

// One HTTP request to the simulator, answered and closed; true on a 200.
bool askPhone(int port, const std::string& request) {
    const int fd = connectLoopback(port);
    if (fd < 0) return false;
    const std::string answer = sendAll(fd, request) ? readUntilClosed(fd, milliseconds(5000)) : "";
    ::close(fd);
    return answer.find(" 200") != std::string::npos;
}

// Milliseconds from the dial request to the simulator's report at the sink, per round.
std::vector<double> phoneConfirmations(cBenchPhone& phone) {
    cReportSink sink;
    const std::string form = "onCalling=http%3A%2F%2F127.0.0.1%3A" + std::to_string(sink.port()) +
                             "%2F%3Faction%3DonCalling%26local%3D%24local%26remote%3D%24remote";
    const std::string configure =
        "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form;
    std::vector<double> samples;
    if (!askPhone(phone.port(), configure)) return samples;
    const std::string dial = "GET /api/dial?number=555 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        if (!askPhone(phone.port(), dial)) continue;
        if (const auto at = sink.next(milliseconds(5000)))
            samples.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
    }
    return samples;
}

// Milliseconds from sending MakeCall to its reply, per round.
std::vector<double> serverRoundTrips(cBenchPhone& phone, std::string& note) {
    std::vector<double> samples;
    cBenchServer server("phone 201@127.0.0.1 sim.json\n", {{"sim.json", phoneDefinition(phone.port(), true)}});
    if (!server.started()) {
        note = "server did not start: " + server.output();
        return samples;
    }
    // Monitoring points the phone's reports at the server and lets the client control the phone;
    // the client also receives the call's events, which it skips.
    const int caller = connectLoopback(server.port());
    std::string buffer;
    if (caller < 0 || !sendAll(caller, "MonitorStart 201\r\n") ||
        readLine(caller, buffer, milliseconds(5000)).value_or("") != "error_ind SUCCESS MonitorStart\r\n") {
        note = "MonitorStart failed";
        return samples;
    }
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        if (!sendAll(caller, "MakeCall 201 555\r\n")) break;
        std::string reply;
        while (reply.rfind("error_ind", 0) != 0) {
            const auto line = readLine(caller, buffer, milliseconds(10000));
            if (!line) break;
            reply = *line;
        }
        if (reply == "error_ind SUCCESS MakeCall\r\n")
            samples.push_back(secondsSince(start) * 1000);
        else
            note = "reply: " + reply.substr(0, reply.find('\r'));
    }
    closeAbortive(caller);
    return samples;
}

} // namespace

std::vector<st_BenchRow> runCallControl(const st_BenchOptions&) {
    cBenchPhone phone;
    const std::vector<double> confirmations = phoneConfirmations(phone);
    std::string note;
    const std::vector<double> trips = serverRoundTrips(phone, note);
    const double trip = percentile(trips, 50), confirm = percentile(confirmations, 50);
    if (trips.size() != kRounds || confirmations.size() != kRounds)
        note += " rounds: " + std::to_string(trips.size()) + " / " + std::to_string(confirmations.size());
    return {
        {"MakeCall round trip, p50 [ms]", trip, "simulator's own confirmation", confirm, note},
        {"MakeCall round trip minus confirmation, p50 [ms]", trip - confirm, "", 0,
         "server's share: the confirming notification wakes the waiting request"},
        {"MakeCall round trip, p99 [ms]", percentile(trips, 99), "simulator's own confirmation",
         percentile(confirmations, 99), ""},
    };
}

} // namespace bench

} // namespace telvina
