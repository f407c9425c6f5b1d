/*
 * Runs one simulator process per phone and turns what the simulators print into ledger entries.
 * The driver thread writes key presses to the processes and notes when each was made; a reader
 * thread per phone takes the resulting report lines, looks up the time of the cause and hands both
 * times to the ledger. Another thread opens reports that are not finished. The order is start,
 * drive, calm, stop: the driver uses the phones by index, so it must have ended before stop clears
 * them.
 */
#include "cSoakPhones.h"

#include "UrlCoding.h"
#include "cSoakServer.h"

#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace telvina {

namespace {

// Walks from separator to separator, at standing on the '?' or '&' before the next pair. Pairs are
// split before decoding, so an encoded '&' or '=' stays inside its value. A pair without '=' is
// skipped, and the first of two equal keys wins.
std::map<std::string, std::string> queryOf(const std::string& url) {
    std::map<std::string, std::string> values;
    size_t at = url.find('?');
    while (at != std::string::npos) {
        size_t end = url.find('&', at + 1);
        const std::string pair = url.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) values.emplace(pair.substr(0, equals), urlDecode(pair.substr(equals + 1)));
        at = end;
    }
    return values;
}

thread_local std::mt19937 generator(std::random_device{}());

// bound must be at least 1, since bound - 1 would wrap at 0; the driver therefore needs at least
// one phone.
size_t randomBelow(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(generator); }

} // namespace

// The called party stands first and last of the three numbers, the caller between them. For local
// 201 and remote 305, an incoming call gives 201 305 201 and an outgoing one 305 201 305. An
// unknown action gives an empty line, but the three out parameters are still set.
std::string eventLineFor(const std::string& url, std::string& extension, std::string& action, std::string& remote) {
    std::map<std::string, std::string> values = queryOf(url);
    extension = values["extension"];
    action = values["action"];
    remote = values["remote"];
    const std::string& local = values["local"];
    if (action == "onIncomingCall")
        return "Delivered " + extension + " newCall " + local + " " + remote + " " + local + " \"\"";
    if (action == "onCalling")
        return "Delivered " + extension + " newCall " + remote + " " + local + " " + remote + " \"\"";
    if (action == "onAnswerCall")
        return "Established " + extension + " newCall " + local + " " + remote + " " + local + " \"\"";
    if (action == "onHangUp") return "ConnectionCleared " + extension + " normalClearing " + local + " {}";
    return "";
}

cSoakPhones::cSoakPhones(cSoakLedger& l, std::string program, std::string dir)
    : ledger(l), simulator(std::move(program)), folder(std::move(dir)) {}

cSoakPhones::~cSoakPhones() {
    calm();
    stop();
}

bool cSoakPhones::start(int count) {
    for (int i = 0; i < count; ++i) {
        auto phone = std::make_unique<st_SoakPhone>();
        phone->extension = std::to_string(201 + i);
        // Every tenth phone may stall: 210, 220 and so on.
        phone->stalls = i % 10 == 9;
        if (!phone->process.start({simulator, "--extension", phone->extension}, folder,
                                  folder + "phone" + phone->extension + "-errors.txt", true))
            return false;
        std::optional<std::string> first = phone->process.readLine();
        if (!first || first->rfind("listening ", 0) != 0) return false;
        phone->port = std::stoi(first->substr(10));
        // The reader keeps a reference to the phone itself, which stays where it is on the heap
        // when the pointer moves into the vector or the vector grows.
        st_SoakPhone& ref = *phone;
        phone->reader = std::thread([this, &ref] { read(ref); });
        phones.push_back(std::move(phone));
    }
    return true;
}

void cSoakPhones::drive(int serverPort) {
    // Set before the threads start, as both would otherwise leave their loops at once.
    driving = true;
    driver = std::thread([this] { runDriver(); });
    stalledReporter = std::thread([this, serverPort] { runUnfinishedReports(serverPort); });
}

void cSoakPhones::calm() {
    driving = false;
    if (driver.joinable()) driver.join();
    if (stalledReporter.joinable()) stalledReporter.join();
    // The driver may have ended in the middle of a stall, so stalling phones are released here,
    // after the join, when it can send no further "stall on".
    for (auto& phone : phones)
        if (phone->stalls) phone->process.writeLine("stall off");
}

void cSoakPhones::stop() {
    // Readers loop until readLine has nothing more, so the processes are stopped before the joins;
    // the phones are freed last because the readers refer to them.
    for (auto& phone : phones) phone->process.stop();
    for (auto& phone : phones)
        if (phone->reader.joinable()) phone->reader.join();
    phones.clear();
}

std::vector<int> cSoakPhones::ports() const {
    std::vector<int> list;
    for (const auto& phone : phones) list.push_back(phone->port);
    return list;
}

std::vector<std::string> cSoakPhones::extensions() const {
    std::vector<std::string> list;
    for (const auto& phone : phones) list.push_back(phone->extension);
    return list;
}

// The time is stamped after the server's answer. A late stamp can at worst leave a notification
// out of a span, not demand one wrongly.
void cSoakPhones::read(st_SoakPhone& phone) {
    while (std::optional<std::string> line = phone.process.readLine()) report(phone, *line, SoakClock::now());
}

// A simulator line "notify URL" is a report the server answered; "notify-failed URL-or-action"
// one it did not take. Both use up the key press that caused them.
void cSoakPhones::report(st_SoakPhone& phone, const std::string& line, SoakClock::time_point when) {
    const bool taken = line.rfind("notify ", 0) == 0;
    if (!taken && line.rfind("notify-failed ", 0) != 0) return;
    const std::string what = line.substr(line.find(' ') + 1);
    // A failed line may carry a bare action instead of a URL, so action starts as the whole text
    // and is replaced when there is a URL to parse.
    std::string extension, action = what, remote;
    const std::string eventLine = what.rfind("http", 0) == 0 ? eventLineFor(what, extension, action, remote) : "";
    std::optional<SoakClock::time_point> cause;
    {
        std::lock_guard<std::mutex> lock(phone.mutex);
        if (action == "onIncomingCall" && phone.rings.count(remote)) {
            cause = phone.rings[remote];
        } else if (auto presses = phone.presses.find(action);
                   presses != phone.presses.end() && !presses->second.empty()) {
            // Presses of one action are matched to reports oldest first. If presses at 1 s and 2 s
            // were made and the first report failed without using up its entry, the second would
            // wrongly get 1 s as its cause.
            cause = presses->second.front();
            presses->second.pop_front();
        }
    }
    // Outgoing calls are started by a dial, not a key press, so their cause comes from the ledger.
    // Without a known cause the report is not recorded, as it could not be placed against a span.
    if (action == "onCalling") cause = ledger.dialTime(remote);
    if (taken && cause && !eventLine.empty()) ledger.taken({extension, eventLine, *cause, when});
}

std::string cSoakPhones::ring(size_t index) {
    st_SoakPhone& phone = *phones[index];
    const std::string number = std::to_string(nextNumber++);
    {
        std::lock_guard<std::mutex> lock(phone.mutex);
        // Noted before the command is written, because the reader thread may see the report at
        // once and must find the time; press keeps the same order.
        phone.rings[number] = SoakClock::now();
    }
    phone.process.writeLine("ring " + number);
    return number;
}

void cSoakPhones::press(st_SoakPhone& phone, const std::string& command, const std::string& action) {
    {
        std::lock_guard<std::mutex> lock(phone.mutex);
        phone.presses[action].push_back(SoakClock::now());
    }
    phone.process.writeLine(command);
}

// About forty key presses a second over all phones; a stalling phone now and then stops
// answering the server's requests for three seconds.
void cSoakPhones::runDriver() {
    // A default time point means that the phone is not stalled.
    std::vector<SoakClock::time_point> stalledUntil(phones.size());
    while (driving) {
        const size_t index = randomBelow(phones.size());
        st_SoakPhone& phone = *phones[index];
        const size_t pick = randomBelow(100);
        if (phone.stalls && pick < 2 && stalledUntil[index] == SoakClock::time_point()) {
            phone.process.writeLine("stall on");
            stalledUntil[index] = SoakClock::now() + std::chrono::seconds(3);
            ++stalls;
        } else if (pick < 60) {
            ring(index);
        } else if (pick < 80) {
            press(phone, "answer", "onAnswerCall");
        } else {
            press(phone, "hangup", "onHangUp");
        }
        // Looks at all phones, since the stalled one may not be picked again when its three
        // seconds are over.
        for (size_t i = 0; i < phones.size(); ++i) {
            if (stalledUntil[i] == SoakClock::time_point() || SoakClock::now() < stalledUntil[i]) continue;
            phones[i]->process.writeLine("stall off");
            stalledUntil[i] = SoakClock::time_point();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// Reports that stop inside their headers, a new one every two seconds, each left open for twenty
// seconds: the server must have dropped it by then (its 10 s for a request run from the accept,
// and during a descriptor burst a report waits some seconds in the backlog first).
void cSoakPhones::runUnfinishedReports(int serverPort) {
    struct st_Open {
        int fd;
        SoakClock::time_point opened;
    };
    const std::string partial = "GET /?extension=201&action=onIncomingCall&local=201&remote=1 HTTP/1.1\r\nHost: soak";
    // Oldest first, so checking the front is enough; with one report every 2 s kept for 20 s,
    // about ten are open at a time.
    std::deque<st_Open> open;
    auto next = SoakClock::now();
    while (driving) {
        if (SoakClock::now() >= next) {
            next = SoakClock::now() + std::chrono::seconds(2);
            int fd = connectLoopback(serverPort);
            if (fd >= 0 && ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL) > 0) {
                open.push_back({fd, SoakClock::now()});
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        while (!open.empty() && SoakClock::now() - open.front().opened > std::chrono::seconds(20)) {
            ++unfinished;
            if (closedByPeer(open.front().fd)) ++dropped;
            ::close(open.front().fd);
            open.pop_front();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Reports cut short by the end of the run are closed without being counted, as they did not
    // get their full twenty seconds.
    for (const st_Open& entry : open) ::close(entry.fd);
}

} // namespace telvina
