// telvina-soak: runs the real server for a bounded time under the load of many database clients
// and simulated desk phones, with configuration reloads, then checks that the server still answers,
// that its threads, descriptors and memory are back at their level after start-up, and that
// every notification it took reached every client that monitored the phone at the time. Half of
// the clients speak TLS with client certificates; outsiders from 127.0.0.2 are refused; once a
// minute a burst of idle connections exhausts the server's lowered descriptor limit.
#include "cSoakClients.h"
#include "cSoakFloods.h"
#include "cSoakIntruders.h"
#include "cSoakLedger.h"
#include "cSoakPhoneAddress.h"
#include "cSoakPhones.h"
#include "cSoakRawChurn.h"
#include "cSoakServer.h"
#include "cSoakTls.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace telvina;

using namespace std::chrono_literals;

namespace {

// Settings of one run, each starting at its default; parseOptions overwrites only what the command
// line names, and a repeated option keeps its last value. The limits on the numbers are enforced
// in parseOptions, not here.
struct st_Options {
    long seconds = 600;
    int clients = 200;
    int phones = 50;
    long reloadSeconds = 10;
    // Room for the heap pages that a burst leaves shared by free chunks and chunks in use (3 to 5 MiB
    // measured), which the server cannot return to the system.
    long rssSlackMiB = 8;
    long descriptorLimit = 0; // 0: clients + 2 x phones + 256
    // Both default paths are macros fixed at compile time; --server and --phonesim replace them
    // for one run.
    std::string server = TELVINA_SOAK_SERVER;
    std::string phonesim = TELVINA_SOAK_PHONESIM;
    bool keep = false;
};

// The defaults and the limit of 700 phones are written out here as plain text, so a change in
// st_Options or parseOptions has to be repeated in these lines.
const char* usage =
    "usage: telvina-soak [--seconds N] [--clients N] [--phones N] [--reload-seconds N] [--rss-slack-mib N]\n"
    "                    [--descriptor-limit N] [--server PATH] [--phonesim PATH] [--keep]\n"
    "  --seconds N         length of the load (default 600)\n"
    "  --clients N         database clients (default 200; one in ten connects and vanishes at once)\n"
    "  --phones N          simulated desk phones (default 50, at most 700)\n"
    "  --reload-seconds N  a configuration change every N seconds (default 10)\n"
    "  --rss-slack-mib N   resident memory the server may keep above its start-up level (default 8)\n"
    "  --descriptor-limit N  the server's descriptor limit (default clients + 2 x phones + 256); each\n"
    "                      minute a burst of N + 50 idle connections exhausts it\n"
    "  --keep              keep the server folder (its logs) after a healthy run\n";

// Accepts a whole decimal number from zero up and yields nullopt for anything else: "12x" leaves
// end at the x, and "-5" fails the sign test. Zero passes here, so options that need more test for
// it themselves.
std::optional<long> number(const char* text) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // strtol on an empty string leaves end at the terminator, which looks like a complete parse,
    // hence the separate test of the first character.
    if (*text == '\0' || *end != '\0' || value < 0) return std::nullopt;
    return value;
}

// Yields nullopt for an unknown name, a missing value or a number out of range, and main then
// prints the usage and exits with 2. Every option but --keep takes the next argument as its value,
// whatever that looks like.
std::optional<st_Options> parseOptions(int argc, char** argv) {
    st_Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--keep") {
            options.keep = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const char* value = argv[++i];
        // Parsed before the name is known, so for the two path options n is normally empty, and
        // that is no error. For a numeric option an empty or out-of-range n fails its branch and
        // falls through to the last else: "--phones 701" is refused, not clamped.
        std::optional<long> n = number(value);
        if (name == "--server")
            options.server = value;
        else if (name == "--phonesim")
            options.phonesim = value;
        else if (name == "--seconds" && n && *n > 0)
            options.seconds = *n;
        else if (name == "--clients" && n && *n > 0)
            options.clients = static_cast<int>(*n);
        else if (name == "--phones" && n && *n > 0 && *n <= 700)
            options.phones = static_cast<int>(*n);
        else if (name == "--reload-seconds" && n && *n > 0)
            options.reloadSeconds = *n;
        else if (name == "--rss-slack-mib" && n)
            options.rssSlackMiB = *n;
        else if (name == "--descriptor-limit" && n && *n >= 64)
            options.descriptorLimit = *n;
        else
            return std::nullopt;
    }
    // Worked out after the loop, so the order of --clients, --phones and --descriptor-limit
    // doesn't matter. Zero can only mean that no limit was given, because the option itself
    // demands at least 64. The defaults give 200 + 2 x 50 + 256 = 556.
    if (options.descriptorLimit == 0) options.descriptorLimit = options.clients + 2L * options.phones + 256;
    return options;
}

// A client that monitors the first phone sees a ring of it: the server answers and delivers.
bool serverAnswers(int port, cSoakPhones& phones, const std::string& extension) {
    const int fd = connectLoopback(port);
    if (fd < 0) return false;
    cSoakConnection client(fd);
    st_MonitorSpan span;
    // Attached before anything is sent; the wait below looks for the ring in this span.
    client.span = &span;
    // The conditions run left to right, so MonitorStart goes out only after STLI has had its
    // reply.
    if (!client.send("STLI") || !client.reply(5s) || !client.send("MonitorStart " + extension)) return false;
    if (client.reply(30s) != "error_ind SUCCESS MonitorStart") return false;
    // The ring comes after the confirmed MonitorStart, since a call made earlier might not be
    // reported to this client. Phone 0 has to be the phone behind extension, which is why main
    // passes the front of phones.extensions(). The returned remote number is part of the expected
    // line: with extension 20 and remote 555 that is Delivered 20 newCall 20 555 20 "".
    const std::string remote = phones.ring(0);
    const std::string expected =
        "Delivered " + extension + " newCall " + extension + " " + remote + " " + extension + " \"\"";
    // Listens in slices of 200 ms, so the loop ends soon after the line arrives and after about
    // ten seconds at the latest.
    for (auto deadline = SoakClock::now() + 10s; SoakClock::now() < deadline && !span.received.count(expected);)
        client.listen(200ms);
    // Signs off in an orderly way; whether BYE is answered doesn't affect the result, which rests
    // on the expected line alone.
    client.send("BYE");
    client.reply(5s);
    return span.received.count(expected) == 1;
}

// Waits until the server is back at its start-up threads and descriptors, or the wait ends.
st_ServerFigures settle(cSoakServer& server, const st_ServerFigures& start, std::chrono::seconds wait) {
    // Read once before the loop, so there are figures to return even when the wait is zero. The
    // caller gets the last reading whether or not the level was reached and has to compare it
    // itself.
    st_ServerFigures now = server.figures();
    for (auto deadline = SoakClock::now() + wait; SoakClock::now() < deadline; now = server.figures()) {
        // Resident memory is left out of the condition; main judges it with its own slack.
        if (now.threads <= start.threads && now.descriptors <= start.descriptors) break;
        std::this_thread::sleep_for(500ms);
    }
    return now;
}

void printFigure(const char* name, long start, long peak, long end, const char* unit) {
    std::printf("  %-22s start %8ld  peak %8ld  end %8ld %s\n", name, start, peak, end, unit);
}

} // namespace

// Returns 0 for a healthy run, 1 for an unhealthy one and 2 when the options or the set-up fail.
// Set-up runs in order of need: phones, certificates, server, start-up figures, then the load.
// After the load come the checks, the report and the verdict.
int main(int argc, char** argv) {
    std::optional<st_Options> options = parseOptions(argc, argv);
    if (!options) {
        std::cerr << usage;
        return 2;
    }
    // Without this, writing to a connection that the peer has already closed would kill the whole
    // process; now the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folderTemplate[] = "/tmp/telvina-soak-XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr) return 2;
    const std::string folder = std::string(folderTemplate) + "/";

    // Declared before the phones, clients and phone address that are constructed with it, so it is
    // destroyed after them.
    cSoakLedger ledger;
    cSoakPhones phones(ledger, options->phonesim, folder);
    if (!phones.start(options->phones)) {
        std::cerr << "telvina-soak: a desk-phone simulator did not start (" << options->phonesim << ")\n";
        return 2;
    }
    if (!makeSoakPki(folder)) {
        std::cerr << "telvina-soak: openssl could not make the certificates, see " << folder << "openssl.txt\n";
        return 2;
    }
    const cSoakTlsContext tls(folder);
    if (!tls.ready()) {
        std::cerr << "telvina-soak: the client certificate in " << folder << " is not usable\n";
        return 2;
    }
    cSoakServer server(options->server, folder, freeLoopbackPort(), options->descriptorLimit);
    server.addQuietPhone(cSoakPhoneAddress::extension, cSoakPhoneAddress::address);
    server.addQuietPhone(cSoakFloods::extension, "127.0.0.1");
    // Needs the ports of the phones started above, and comes after both addQuietPhone calls and
    // before the server starts.
    server.writeFiles(phones.ports(), phones.extensions());
    if (!server.start(30s)) {
        std::cerr << "telvina-soak: the server did not start (" << options->server << "), see " << folder << "\n";
        return 2;
    }
    std::this_thread::sleep_for(3s); // start-up contacts every phone; then the level is taken
    // The reference for the final comparison, taken before any load so that the load's own
    // threads, descriptors and memory don't raise it.
    const st_ServerFigures start = server.figures();
    st_ServerFigures peak = start;

    std::printf(
        "soak: %ld s, %d clients (half over TLS, a quarter with DeviceInformation=Standard), %d phones, "
        "a reload every %ld s, descriptor limit %ld, server folder %s\n",
        options->seconds, options->clients, options->phones, options->reloadSeconds, options->descriptorLimit,
        folder.c_str());
    std::fflush(stdout);
    phones.drive(server.port());
    // The clients' list holds the simulated phones and the phone address's extension; the
    // extension used by the floods is not added.
    std::vector<std::string> monitored = phones.extensions();
    monitored.push_back(cSoakPhoneAddress::extension);
    cSoakClients clients(ledger, server.port(), server.tlsPort(), tls, monitored);
    clients.start(options->clients);
    // Fifty more connections than the server has descriptors, so a burst is sure to exceed the
    // limit: 606 against the default 556.
    cSoakIntruders intruders(server.port(), server.tlsPort(), static_cast<int>(options->descriptorLimit) + 50);
    intruders.start();
    cSoakPhoneAddress phoneAddress(ledger, server.port());
    phoneAddress.start();
    cSoakRawChurn churn(server.port(), server.providerPort());
    if (!churn.start()) {
        std::cerr << "telvina-soak: the slow provider cannot listen on port " << server.providerPort() << "\n";
        return 2;
    }
    cSoakFloods floods(server.port());
    floods.start();
    // The clock starts once every part of the load has been started, so --seconds doesn't include
    // the set-up.
    const auto begin = SoakClock::now();
    auto nextReload = begin + std::chrono::seconds(options->reloadSeconds);
    // Also ends early when the server dies; alive is then false below and the run counts as
    // unhealthy.
    while (SoakClock::now() - begin < std::chrono::seconds(options->seconds) && server.running()) {
        std::this_thread::sleep_for(1s);
        const st_ServerFigures now = server.figures();
        // Each figure keeps its own maximum, so the three peaks may come from different moments.
        // Samples are at least a second apart and can miss a short spike; the peaks are only
        // printed, never judged.
        peak = {std::max(peak.threads, now.threads), std::max(peak.descriptors, now.descriptors),
                std::max(peak.residentKiB, now.residentKiB)};
        if (SoakClock::now() >= nextReload) {
            server.touchConfiguration();
            // Counted from the planned time, not from now, so a late pass doesn't shift later
            // reloads: with 10 s, a reload made at 10.6 s is still followed by one due at 20 s.
            nextReload += std::chrono::seconds(options->reloadSeconds);
        }
    }
    // The phones are only calmed here, because serverAnswers still needs phone 0 to ring;
    // phones.stop() comes at the very end. The clients stop last, so they are still there for what
    // the other parts leave under way.
    phones.calm();
    intruders.stop();
    floods.stop();
    churn.stop();
    phoneAddress.stop();
    clients.stop();
    std::this_thread::sleep_for(3s); // the last reports reach the server

    const bool alive = server.running();
    const bool answers = alive && serverAnswers(server.port(), phones, phones.extensions().front());
    // Comes after serverAnswers, so the threads and descriptors used by that last connection also
    // get up to 60 s to go away. For a dead server the figures are mere placeholders; alive in the
    // verdict makes the run fail however they compare.
    const st_ServerFigures end = alive ? settle(server, start, 60s) : st_ServerFigures{};
    const st_LedgerResult deliveries = ledger.check();
    const st_ClientCounts counts = clients.counts();
    const st_IntruderCounts outsiders = intruders.counts();
    const st_PhoneAddressCounts phoneSide = phoneAddress.counts();
    const st_RawChurnCounts raw = churn.counts();
    const st_FloodCounts flooded = floods.counts();

    std::printf("server alive: %s, answers at the end: %s, configuration reloads: %d\n", alive ? "yes" : "NO",
                answers ? "yes" : "NO", server.reloads());
    std::printf("notifications taken: %zu (", deliveries.notifications);
    for (const auto& [event, count] : ledger.takenByEvent()) std::printf(" %s %zu", event.c_str(), count);
    std::printf(" ); monitoring spans: %zu\n", deliveries.spans);
    std::printf("deliveries expected: %zu, lost: %zu\n", deliveries.expectedDeliveries, deliveries.lostDeliveries);
    for (const std::string& example : deliveries.examples) std::printf("  lost: %s\n", example.c_str());
    std::printf(
        "client sessions: %zu, vanished: %zu, ended by the server: %zu, MonitorStart refused: %zu, "
        "connects failed: %zu\n",
        counts.sessions, counts.vanished, counts.unexpectedCloses, counts.refusedMonitors, counts.connectFailures);
    std::printf("TLS sessions: %zu; DeviceInformation lines to Off sessions: %zu, to Standard sessions: %zu\n",
                counts.tlsSessions, counts.deviceInformationLines[0], counts.deviceInformationLines[1]);
    std::printf(
        "connections from 127.0.0.2: refused %zu, admitted %zu, unanswered %zu; descriptor-exhaustion "
        "bursts: %zu (%zu idle connections)\n",
        outsiders.refused, outsiders.admitted, outsiders.unanswered, outsiders.episodes, outsiders.burstConnections);
    std::printf(
        "phone address %s: reports taken %zu, not taken %zu; its STLI and /metrics refused %zu, admitted %zu, "
        "unanswered %zu\n",
        cSoakPhoneAddress::address, phoneSide.reportsTaken, phoneSide.reportsFailed, phoneSide.requestsRefused,
        phoneSide.requestsAdmitted, phoneSide.requestsUnanswered);
    std::printf(
        "raw-command churn: %zu cycles of four commands, %zu answered by the slow provider, at most %zu at once\n",
        raw.cycles, raw.commandsAnswered, raw.mostAtOnce);
    std::printf(
        "memory floods (budget %d MB): %zu; unfinished lines %zu, closed by the server %zu; silent clients %zu, "
        "closed by the server %zu\n",
        cSoakServer::memoryBudgetMB, flooded.floods, flooded.inputConnections, flooded.inputClosed,
        flooded.silentClients, flooded.silentClosed);
    std::printf("dial replies:");
    for (const auto& [code, count] : ledger.dialReplies()) std::printf(" %s %zu", code.c_str(), count);
    std::printf("\nphone stalls: %zu, unfinished reports held 20 s: %zu, closed by the server by then: %zu\n",
                phones.stallPeriods(), phones.unfinishedReports(), phones.droppedReports());
    const size_t sanitizerReports = server.sanitizerReports();
    std::printf("sanitizer report lines in the server's output: %zu\n", sanitizerReports);
    std::printf("server figures:\n");
    printFigure("threads", start.threads, peak.threads, end.threads, "");
    printFigure("open descriptors", start.descriptors, peak.descriptors, end.descriptors, "");
    printFigure("resident memory", start.residentKiB, peak.residentKiB, end.residentKiB, "KiB");

    // Two kinds of condition: nothing went wrong, and each part of the load really did something,
    // such as TLS sessions or refused outsiders above zero, so that an idle part can't pass as
    // healthy. Memory may grow by the slack: from 40000 KiB with 8 MiB, up to 48192 KiB. Floods
    // are judged only if at least one took place. Refused monitors, failed connects and unanswered
    // requests are printed but don't count.
    const bool healthy = alive && answers && deliveries.lostDeliveries == 0 && counts.unexpectedCloses == 0 &&
                         end.threads <= start.threads && end.descriptors <= start.descriptors &&
                         end.residentKiB <= start.residentKiB + options->rssSlackMiB * 1024 &&
                         phones.droppedReports() == phones.unfinishedReports() && sanitizerReports == 0 &&
                         counts.tlsSessions > 0 && counts.deviceInformationLines[0] == 0 &&
                         counts.deviceInformationLines[1] > 0 && outsiders.refused > 0 && outsiders.admitted == 0 &&
                         phoneSide.reportsTaken > 0 && phoneSide.reportsFailed == 0 && phoneSide.requestsRefused > 0 &&
                         phoneSide.requestsAdmitted == 0 && raw.commandsAnswered > 0 &&
                         raw.mostAtOnce <= cSoakRawChurn::addressQuota &&
                         (flooded.floods == 0 || (flooded.inputClosed > 0 && flooded.silentClosed > 0));
    std::printf("result: %s\n", healthy ? "healthy" : "NOT HEALTHY");
    phones.stop();
    server.stop();
    // Removed only after the server has stopped, as its logs are in there. An unhealthy run always
    // keeps the folder for inspection.
    if (healthy && !options->keep) std::filesystem::remove_all(folder);
    return healthy ? 0 : 1;
}
