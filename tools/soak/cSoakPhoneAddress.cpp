/*
 * One worker thread plays the phone: it sends a report each round and, in some rounds, a request
 * that must be refused. A report answered with 200 goes to the ledger with the event line that
 * eventLineFor derives from the same URL. The stopping flag is looked at between rounds, so stop
 * waits for the exchange under way.
 */
#include "cSoakPhoneAddress.h"

#include "cSoakPhones.h"
#include "cSoakServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telvina {

using namespace std::chrono_literals;

namespace {

// The status line of the answer on fd (without its line end), or empty when none came in time.
std::string statusLine(int fd, std::chrono::milliseconds wait) {
    std::string text;
    const auto deadline = SoakClock::now() + wait;
    while (text.find("\r\n") == std::string::npos) {
        // The time left is worked out anew before each poll, so an answer that trickles in cannot
        // stretch the wait past its deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SoakClock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) return std::string();
        char buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return std::string();
        text.append(buffer, static_cast<size_t>(got));
    }
    return text.substr(0, text.find("\r\n"));
}

} // namespace

cSoakPhoneAddress::cSoakPhoneAddress(cSoakLedger& l, int serverPort) : ledger(l), port(serverPort) {}

cSoakPhoneAddress::~cSoakPhoneAddress() { stop(); }

void cSoakPhoneAddress::start() {
    worker = std::thread([this] { run(); });
}

void cSoakPhoneAddress::stop() {
    stopping = true;
    if (worker.joinable()) worker.join();
}

st_PhoneAddressCounts cSoakPhoneAddress::counts() const {
    return {reportsTaken.load(), reportsFailed.load(), requests.refused.load(), requests.admitted.load(),
            requests.unanswered.load()};
}

// Four reports a second; an STLI hello and a GET /metrics every two seconds.
void cSoakPhoneAddress::run() {
    for (size_t round = 0; !stopping; ++round) {
        report();
        // Rounds 0, 8, 16 send the hello and rounds 4, 12, 20 the metrics request; slow answers
        // stretch the 2 s between them.
        if (round % 8 == 0) probe(false);
        if (round % 8 == 4) probe(true);
        std::this_thread::sleep_for(250ms);
    }
}

void cSoakPhoneAddress::report() {
    // The rising number makes each event line distinct, the first being: Delivered 199 newCall 199
    // 8000000 199 "".
    const std::string url = std::string("/?extension=") + extension + "&action=onIncomingCall&local=" + extension +
                            "&remote=" + std::to_string(nextNumber++);
    std::string reported, action, remote;
    const std::string eventLine = eventLineFor("http://soak" + url, reported, action, remote);
    // Taken before connecting, so the cause cannot lie after the server's first chance to deliver
    // the event.
    const SoakClock::time_point cause = SoakClock::now();
    const int fd = connectFrom(address, port, true);
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: soak\r\n\r\n";
    const bool taken = fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0 &&
                       statusLine(fd, 10s).rfind("HTTP/1.1 200", 0) == 0;
    if (fd >= 0) ::close(fd);
    if (!taken) {
        ++reportsFailed;
        return;
    }
    ++reportsTaken;
    ledger.taken({reported, eventLine, cause, SoakClock::now()});
}

void cSoakPhoneAddress::probe(bool metrics) {
    requests.count(
        sendAsOutsider(address, port, metrics ? "GET /metrics HTTP/1.1\r\nHost: soak\r\n\r\n" : "STLI;Version=2\r\n"));
}

} // namespace telvina
