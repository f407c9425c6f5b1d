// The session of one accepted connection: STLI requests from database clients, or one HTTP
// notification from a desk phone, told apart by the beginning of each line.
#include "HttpFraming.h"
#include "KeepAlive.h"
#include "StliHello.h"
#include "cOpensslServer.h"
#include "cRawCommands.h"
#include "cSessionLoop.h"

#include "LogText.h"
#include "Metrics.h"
#include "MetricsPage.h"
#include "StliWords.h"
#include "cLogBudget.h"
#include "cMemoryBudget.h"
#include "cRawCommand.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace telvina {

namespace {

// A fixed reply, written straight from this text by session threads, which may still run while
// the process exits and destroys its static objects: it is never destroyed.
const std::string& lastingReply(std::string text) { return *new const std::string(std::move(text)); }

const std::string& byeReply = lastingReply(stli::replyLine(stli::eReplyCode::success, stli::eCommand::bye));
const std::string& rawCommandsBusy = lastingReply(rawReply::error() + "\r\n");
const std::string& httpOk = lastingReply("HTTP/1.1 200 Ok\r\n");
const std::string& httpTooLarge = lastingReply("HTTP/1.1 413 Payload Too Large\r\n");
const std::string& httpBadRequest = lastingReply("HTTP/1.1 400 Bad Request\r\n");
const std::string& httpNotImplemented = lastingReply("HTTP/1.1 501 Not Implemented\r\n");
const std::string& httpUriTooLong = lastingReply("HTTP/1.1 414 URI Too Long\r\n");
constexpr std::size_t httpVersionSuffix = 11; // " HTTP/1.1" CR LF
// What one read takes at most: a TLS record's worth.
constexpr std::size_t readChunk = 16 * 1024;
// Reads in one step at most: a client that sends without pause then lets the others' lines in.
constexpr int readsPerStep = 8;
// A line longer than this gets room for the longest line at once: a block of its own that the
// system fills only as the line grows and takes back whole when it is freed, where doubling
// would leave every smaller block free but resident in the arenas.
constexpr std::size_t longLine = 4 * 1024;

// The first bytes of a client that spoke plain text on the TLS port: STLI unless a phone's HTTP
// request begins so (only part of its method may have arrived).
bool isPlainStli(std::string_view start) {
    if (start.empty()) return false;
    for (std::string_view method : {"GET ", "POST "})
        if (method.substr(0, start.size()) == start.substr(0, method.size())) return false;
    return true;
}

// The line without its CR LF (a view into line).
std::string_view withoutLineEnd(const std::string& line) {
    return std::string_view(line).substr(0, line.size() >= 2 ? line.size() - 2 : 0);
}

// A log message of a piece of outside input between two fixed texts, made with one allocation.
std::string inputMessage(std::string_view before, std::string_view input, std::string_view after = {}) {
    const std::string shown = loggableInput(input);
    std::string message;
    message.reserve(before.size() + shown.size() + after.size());
    message.append(before).append(shown).append(after);
    return message;
}

// Where the request target of a request line ends: before " HTTP/x.y" CR LF, or before the CR LF
// of a request line that names no version (whose last characters are then part of the query).
std::size_t targetEnd(const std::string& line) {
    if (line.size() >= httpVersionSuffix && line.compare(line.size() - httpVersionSuffix, 6, " HTTP/") == 0)
        return line.size() - httpVersionSuffix;
    return line.size() >= 2 ? line.size() - 2 : 0;
}

// The request target of a GET request line: "/metrics" of "GET /metrics HTTP/1.1".
std::string targetOf(const std::string& line) {
    constexpr std::size_t start = 4; // "GET "
    const std::size_t end = targetEnd(line);
    return end > start ? line.substr(start, end - start) : std::string();
}

// The notification text of a GET request line: from after the first '?' to the HTTP version.
std::optional<std::string> queryOf(const std::string& line) {
    std::size_t mark = line.find('?');
    if (mark == std::string::npos || mark == 0) return std::nullopt;
    std::size_t end = targetEnd(line);
    return end > mark + 1 ? line.substr(mark + 1, end - mark - 1) : std::string();
}

// The session of one connection, as steps that the session loop runs: each step handles what
// the peer has sent so far and says what it waits for next. The input that does not yet make a
// whole line (or body) stays with the session between steps.
class cSession : public cLoopTask {
public:
    // announce: a session of the listener's own, which logs its start in its first step, and turns
    // keep-alive on there with keepAlive. received: bytes already read from the connection.
    cSession(cOpensslServer& server, std::shared_ptr<cClientConnection> client, std::string address,
             std::string received, bool announce, bool keepAlive)
        : listener(server),
          keepAliveOn(keepAlive),
          owned(std::move(client)),
          connection(*owned),
          clientAddress(std::move(address)),
          peer(parseAddress(clientAddress)),
          limits(server.getSessionLimits()),
          rawCommands(connection, clientAddress),
          input(std::move(received)),
          phase(announce             ? ePhase::opening
                : connection.isTls() ? ePhase::handshake
                                     : ePhase::firstLine),
          firstLineDeadline(connection.acceptedAt() + limits.firstLineTime) {
        connection.setDeviceInformation(server.getDeviceInformation());
        identity.address = parseAddress(clientAddress);
        if (phase == ePhase::firstLine) beginRequests();
    }

    int socket() const override { return connection.socket(); }
    // Answers requests until the peer leaves, says BYE or has sent its one HTTP request.
    st_Next resume(ePool pool, eWhy why) override;
    // Logs the end, waits for the raw commands still running, drops the connection's
    // subscriptions and its socket registration, and lets the last lines go out.
    void end() override;

private:
    // handshake counts toward the first line's time, so a peer that stalls in the TLS handshake
    // costs no more than one that stalls in its first line.
    enum class ePhase : uint8_t { opening, handshake, firstLine, lines, httpHeaders, httpBody, ending };
    enum class eRequest : uint8_t { get, post };

    using Handler = bool (cSession::*)(const std::string& line); // false ends the session
    struct st_Route {
        std::string_view prefix;
        Handler handler;
        bool deviceCommand = false; // its words go to the phone registry
        bool waits = false;         // it may wait for a phone, so it runs on the waits pool
    };
    // Checked in this order; the first prefix that begins the line decides.
    static const std::vector<st_Route>& routes();

    st_Next step(eWhy why);
    // The first step of an announced session.
    void open();
    // A handshake step: nothing when it is done, else what to wait for.
    std::optional<st_Next> handshake();
    // Sets up what requests need (the event filter); before the first line.
    void beginRequests();
    // Handles what has come and reads more until the socket has nothing more; then waits for it.
    st_Next serve();
    // Handles every whole line (or the body) of the input; what comes next when the session must
    // not read on now (it ends, or its next line must run on the waits pool).
    std::optional<st_Next> takeInput();
    // The next whole line of the input, with CR LF; nothing while it is not complete, or when it
    // has grown beyond the limit (then tooLong).
    std::optional<std::string> takeLine();
    // Reads once, into the input; done (got bytes) also when the budget was passed meanwhile.
    cClientConnection::eIo readMore(std::size_t& got);
    // A pause while the memory budget is passed and this session's input grew; nothing otherwise.
    std::optional<st_Next> memoryPause();
    // What the session waits for next: the socket, within the time limit of its phase.
    st_Next park(cClientConnection::eIo wanted);
    // The time limit of the current phase; none for an STLI session without an idle limit.
    std::optional<Clock::time_point> deadline() const;
    // The end of the session: on the waits pool when the end may wait, else at once.
    st_Next ending();
    bool endMayWait();
    // The input that is still to be handled.
    std::size_t buffered() const { return input.size() - consumed; }
    // Frees what the input holds once it is all handled.
    void releaseInput();
    // Logs why a time limit ended the session.
    void noteTimeUp();
    // Logs a peer that ended (or was ended) inside an HTTP request.
    void noteInputEnded();

    const st_Route* routeOf(const std::string& line) const;
    bool handleLine(const std::string& line, const st_Route* route);
    bool handle(const std::string& line, const st_Route* route);
    // False (and the refusal counted) when the peer may not speak STLI or read /metrics.
    bool admitsClientRequests();
    // Answers "error_ind LINKOUTOFSERVICE STLI", in plain text, so that the client can tell why.
    bool refusePlainStli();
    // False when this is an STLI line on the plain port and serverPlainStli is off.
    bool mayServeStli() const;
    bool reply(const std::string& text);
    void log(const std::string& message);
    void logIncoming(const std::string& line);
    // True when a line of level that the peer can cause at will may be written now: the log writes
    // that level, and the line is within the connection's log budget (which a flood of such lines
    // soon uses up, so the line is made only when it may go).
    bool mayLogNoisy(eLogLevel level);
    bool refuseControlCharacter(std::string_view command, const std::string& line);
    // Answers NOTALLOWED to a request outside the client's rights; nothing goes to a phone or the provider.
    bool refuseByRights(std::string_view command, std::string_view request, const st_RightsDecision& decision);
    // Nothing when the client's rights cover monitoring device (MonitorStart, MonitorResume,
    // SnapshotDevice); otherwise the refusal is answered and its result given.
    std::optional<bool> refusedMonitoring(stli::eCommand command, const std::string& device);
    void audit(const st_RightsDecision& decision, std::string_view request, std::string_view outcome);
    void auditRawReply(const st_RightsDecision& decision, const std::string& request, std::string_view reply,
                       int32_t httpStatus);

    bool hello(const std::string& line);
    bool rawCommand(const std::string& line);
    std::string rawCommandRefusal(cRawCommands::eStarted started) const;
    bool bye(const std::string& line);
    bool callControl(const std::string& line);
    bool monitorStart(const std::string& line);
    bool monitorStop(const std::string& line);
    bool monitorResume(const std::string& line);
    bool snapshotDevice(const std::string& line);
    bool unknown(const std::string& line);
    bool phoneGet(const std::string& line);
    bool phonePost(const std::string& line);

    bool isStliRoute(Handler handler) const;

    // The headers (and the body) of a phone's request come as the session reads on.
    void beginHttp(const std::string& line, eRequest kind);
    // A header line; false when it was the blank line and the request has been answered.
    bool header(const std::string& line);
    // After the headers: answers the GET.
    void answerGet();
    // After the headers of a POST: false when it has been answered (no body, or refused).
    bool afterPostHeaders();
    // The body has come: answers the POST.
    void answerPost();
    void takeFraming(const std::string& header, st_BodyFraming& framing);
    std::optional<std::string> framingRefusal(const st_BodyFraming& framing);
    void logDropped(const char* what, bool timedOut);

    cOpensslServer& listener;
    const bool keepAliveOn;
    const std::shared_ptr<cClientConnection> owned;
    cClientConnection& connection;
    std::string clientAddress;
    std::optional<st_Address> peer; // clientAddress, read
    st_SessionLimits limits;
    std::optional<bool> askedDeviceInformation; // what the session's hellos asked for
    bool countedAsClient = false;               // the session has sent an STLI line, so it counts as a client
    cRawCommands rawCommands;
    cLogBudget noisyLog;
    st_ClientIdentity identity; // the peer's address, and after the TLS handshake its certificate's name

    // Input, and where it stands: bytes before consumed are handled, and none before searched
    // (and after consumed) is a line feed.
    std::string input;
    std::size_t consumed = 0;
    std::size_t searched = 0;
    bool tooLong = false;
    std::optional<std::string> heldLine; // a line whose handler runs on the waits pool
    ePool pool = ePool::lines;           // the pool of the step under way
    ePhase phase;
    const Clock::time_point firstLineDeadline;
    std::optional<Clock::time_point> lineDeadline; // the idle limit's, while one is set
    Clock::time_point httpDeadline;
    std::optional<Clock::time_point> pausedSince; // reading pauses for the memory budget
    // The phone's request under way.
    eRequest request = eRequest::get;
    std::string requestLine;
    st_BodyFraming framing;
    std::size_t bodyLength = 0;
};

// Every call-control command goes to the phone registry, on the waits pool: it waits for the
// phone's confirmation, as MonitorStart and MonitorResume wait for the phone to take its
// configuration. Never destroyed, like the fixed replies.
const std::vector<cSession::st_Route>& cSession::routes() {
    using stli::commandWord;
    using stli::eCommand;
    static const std::vector<st_Route>& table = *[] {
        auto* rows = new std::vector<st_Route>{
            {commandWord(eCommand::hello), &cSession::hello},
            {"{", &cSession::rawCommand},
            {commandWord(eCommand::bye), &cSession::bye},
            {commandWord(eCommand::monitorStart), &cSession::monitorStart, true, true},
            {commandWord(eCommand::monitorStop), &cSession::monitorStop, true},
            {commandWord(eCommand::monitorResume), &cSession::monitorResume, true, true},
            {commandWord(eCommand::snapshotDevice), &cSession::snapshotDevice, true},
        };
        for (eCommand command : stli::callControlCommands())
            rows->push_back({commandWord(command), &cSession::callControl, true, true});
        rows->insert(rows->end(), {{"GET", &cSession::phoneGet}, {"POST", &cSession::phonePost}});
        return rows;
    }();
    return table;
}

// A peer that connects and says nothing, or stalls in the TLS handshake or its first line, is let go
// after the first-line limit on either port; one that has spoken STLI may stay silent up to the
// idle limit, if there is one. Dead peers that never close are found by the connection's keep-alive.
cLoopTask::st_Next cSession::resume(ePool stepPool, eWhy why) {
    pool = stepPool;
    try {
        return step(why);
    } catch (const std::exception& error) {
        log(std::string("[ERROR] Session failed: ") + error.what());
        return ending();
    }
}

cLoopTask::st_Next cSession::step(eWhy why) {
    if (phase == ePhase::ending) return st_Next::end(); // on the waits pool now
    if (why == eWhy::timeUp) {
        noteTimeUp();
        return ending();
    }
    if (why == eWhy::unwatched) {
        log(std::string("[ERROR] Couldn't wait for the client's input: ") + std::strerror(errno) +
            "; connection closed.");
        return ending();
    }
    if (phase == ePhase::opening) open();
    if (phase == ePhase::handshake)
        if (std::optional<st_Next> next = handshake()) return *next;
    return serve();
}

void cSession::open() {
    if (keepAliveOn && !enableKeepAlive(connection.socket())) log("[WARNING] Couldn't turn TCP keep-alive on.");
    LogWriter& writer = *listener.getLogWriter();
    if (takeSharedLogBudget(writer, eLogLevel::debug, clientAddress)) log("[DEBUG] New thread created.");
    phase = connection.isTls() ? ePhase::handshake : ePhase::firstLine;
    if (phase == ePhase::firstLine) beginRequests();
}

void cSession::beginRequests() {
    // A reload that narrows the client's rights also stops the events it may no longer monitor.
    connection.setEventFilter([&rights = listener.getRights(), client = identity](const std::string& extension) {
        return rights.mayMonitor(client, extension).allowed;
    });
}

std::optional<cLoopTask::st_Next> cSession::handshake() {
    std::string reason;
    const cClientConnection::eIo step = connection.handshakeStep(reason);
    switch (step) {
        case cClientConnection::eIo::done:
            break;
        case cClientConnection::eIo::wantRead:
        case cClientConnection::eIo::wantWrite:
            return park(step);
        default:
            if (isPlainStli(connection.plainTextStart())) {
                if (admitsClientRequests()) refusePlainStli();
            } else {
                log("[WARNING] TLS handshake failed: " + reason);
                metrics().countRefused(eRefusedReason::tlsHandshakeFailed);
            }
            return ending();
    }
    const std::string subject = connection.peerCertificateSubject();
    if (!subject.empty()) log("[INFO] TLS client certificate " + subject);
    identity.commonName = connection.peerCertificateName();
    phase = ePhase::firstLine;
    beginRequests();
    return std::nullopt;
}

cLoopTask::st_Next cSession::serve() {
    // A plain socket that gave less than asked has nothing more now (should more come, it is
    // ready again at once); a TLS connection may hold more than its socket shows.
    bool drained = false;
    for (int reads = 0;; ++reads) {
        if (heldLine) {
            const std::string line = std::move(*heldLine);
            heldLine.reset();
            if (!handleLine(line, routeOf(line))) return ending();
        }
        if (std::optional<st_Next> next = takeInput()) return *next;
        if (std::optional<st_Next> pause = memoryPause()) return *pause;
        if (drained) return park(cClientConnection::eIo::wantRead);
        if (reads == readsPerStep) return st_Next::run(ePool::lines);
        std::size_t got = 0;
        const cClientConnection::eIo read = readMore(got);
        if (read == cClientConnection::eIo::ended) {
            noteInputEnded();
            return ending();
        }
        if (read != cClientConnection::eIo::done) return park(read);
        drained = !connection.isTls() && got < readChunk;
    }
}

std::optional<cLoopTask::st_Next> cSession::takeInput() {
    for (;;) {
        if (phase == ePhase::httpBody) {
            if (buffered() < bodyLength) return std::nullopt;
            answerPost();
            return ending();
        }
        std::optional<std::string> line = takeLine();
        if (tooLong) {
            noteInputEnded();
            return ending();
        }
        if (!line) return std::nullopt;
        if (phase == ePhase::httpHeaders) {
            if (!header(*line)) return ending();
            continue;
        }
        const st_Route* route = routeOf(*line);
        if (route != nullptr && route->waits && pool != ePool::waits) {
            heldLine = std::move(line);
            return st_Next::run(ePool::waits);
        }
        if (!handleLine(*line, route)) return ending();
    }
}

std::optional<cLoopTask::st_Next> cSession::memoryPause() {
    if (!pausedSince) return std::nullopt;
    const Clock::time_point now = Clock::now();
    if (cMemoryBudget::instance().fits() || connection.shedByBudget() ||
        now - *pausedSince >= cMemoryBudget::longestPause) {
        pausedSince.reset();
        return std::nullopt;
    }
    return st_Next::pause(now + cMemoryBudget::pauseStep);
}

cLoopTask::st_Next cSession::park(cClientConnection::eIo wanted) {
    releaseInput();
    return wanted == cClientConnection::eIo::wantWrite ? st_Next::parkWrite(deadline()) : st_Next::parkRead(deadline());
}

std::optional<cLoopTask::Clock::time_point> cSession::deadline() const {
    switch (phase) {
        case ePhase::opening:
        case ePhase::handshake:
        case ePhase::firstLine:
            return firstLineDeadline;
        case ePhase::httpHeaders:
        case ePhase::httpBody:
            return httpDeadline;
        default:
            return lineDeadline;
    }
}

cLoopTask::st_Next cSession::ending() {
    phase = ePhase::ending;
    if (pool == ePool::lines && endMayWait()) return st_Next::run(ePool::waits);
    return st_Next::end();
}

bool cSession::endMayWait() { return rawCommands.running() || connection.hasPendingOutput(); }

void cSession::noteTimeUp() {
    switch (phase) {
        case ePhase::opening:
        case ePhase::handshake:
            log("[WARNING] TLS handshake failed: handshake not complete within the time limit");
            metrics().countRefused(eRefusedReason::tlsHandshakeFailed);
            return;
        case ePhase::firstLine:
            log("[INCOMING][WARNING] First line not complete within " + std::to_string(limits.firstLineTime.count()) +
                " ms; connection closed.");
            return;
        case ePhase::httpHeaders:
            logDropped("headers", true);
            return;
        case ePhase::httpBody:
            logDropped("body", true);
            return;
        default:
            log("[INFO] No line from the client within serverClientIdleMinutes (" +
                std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limits.clientIdleTime).count()) +
                "); connection closed.");
    }
}

void cSession::noteInputEnded() {
    if (phase == ePhase::httpHeaders) logDropped("headers", false);
    if (phase == ePhase::httpBody) logDropped("body", false);
}

const cSession::st_Route* cSession::routeOf(const std::string& line) const {
    for (const st_Route& route : routes()) {
        // The first byte rules out most routes without a comparison of the whole prefix.
        if (line[0] == route.prefix[0] && line.starts_with(route.prefix)) return &route;
    }
    return nullptr;
}

// After the first line the first-line limit is over; an STLI session's idle limit, if there is
// one, starts again after every line it has been answered.
bool cSession::handleLine(const std::string& line, const st_Route* route) {
    if (phase == ePhase::firstLine) phase = ePhase::lines;
    if (!handle(line, route)) return false;
    if (phase == ePhase::lines)
        lineDeadline =
            limits.clientIdleTime.count() > 0 ? std::optional(Clock::now() + limits.clientIdleTime) : std::nullopt;
    return true;
}

bool cSession::handle(const std::string& line, const st_Route* matched) {
    const Handler handler = matched != nullptr ? matched->handler : &cSession::unknown;
    if (isStliRoute(handler) && !admitsClientRequests()) return false;
    if (isStliRoute(handler) && !mayServeStli()) return refusePlainStli();
    if (!countedAsClient && isStliRoute(handler)) {
        countedAsClient = true;
        metrics().clientConnected();
        listener.noteStli(connection.socket(), !connection.isTls());
    }
    // A control character in a device or number would travel on to phones, logs and other clients.
    if (matched != nullptr && matched->deviceCommand && holdsControlCharacter(withoutLineEnd(line)))
        return refuseControlCharacter(matched->prefix, line);
    return (this->*handler)(line);
}

bool cSession::isStliRoute(Handler handler) const {
    return handler != &cSession::phoneGet && handler != &cSession::phonePost;
}

bool cSession::admitsClientRequests() { return peer && listener.admitsClientRequests(*peer, clientAddress); }

bool cSession::mayServeStli() const { return connection.isTls() || listener.plainStliAllowed(); }

// With serverPlainStli off, STLI is spoken over TLS only, and the TLS port never speaks plain STLI;
// the line is not processed, nor logged, since it may carry a raw command. The one plain answer
// tells the client why it is closed.
bool cSession::refusePlainStli() {
    const std::string answer = stli::replyLine(stli::eReplyCode::linkOutOfService, stli::eCommand::hello);
    if (connection.isTls()) {
        log("[WARNING] Plain STLI line on the TLS port refused; connection closed.");
        connection.sendPlainText(answer);
    } else {
        log("[WARNING] STLI line on the plain port refused: serverPlainStli is off; connection closed.");
        reply(answer);
    }
    metrics().countRefused(eRefusedReason::plainStliOff);
    return false;
}

// A line ends with LF. A bare LF at the end becomes CR LF, so that every handler can drop the last
// two characters of any line. A line (whole or not yet) beyond the limit ends the session.
std::optional<std::string> cSession::takeLine() {
    const std::size_t end = input.find('\n', std::max(consumed, searched));
    const std::size_t length = end == std::string::npos ? buffered() : end + 1 - consumed;
    if (length > limits.maxLineLength) {
        tooLong = true;
        metrics().countRefused(eRefusedReason::lineTooLong);
        log("[INCOMING][WARNING] Line longer than " + std::to_string(limits.maxLineLength) +
            " bytes; connection closed.");
        return std::nullopt;
    }
    if (end == std::string::npos) {
        searched = input.size();
        if (length > longLine && input.capacity() < limits.maxLineLength + readChunk)
            input.reserve(limits.maxLineLength + readChunk);
        return std::nullopt;
    }
    std::string line = input.substr(consumed, length);
    consumed = end + 1;
    if (line.size() < 2 || line[line.size() - 2] != '\r') line.insert(line.size() - 1, 1, '\r');
    return line;
}

// What is handled goes from the front of the input before more is added, and what is still to be
// handled counts toward the memory budget; growing past it starts a pause.
cClientConnection::eIo cSession::readMore(std::size_t& got) {
    char chunk[readChunk];
    const cClientConnection::eIo read = connection.readSome(chunk, sizeof chunk, got);
    // A connection shut down still gives what was queued on it before: none of that is taken.
    if (read == cClientConnection::eIo::done && connection.shedByBudget()) return cClientConnection::eIo::ended;
    if (read != cClientConnection::eIo::done) return read;
    input.erase(0, consumed);
    searched -= std::min(searched, consumed);
    consumed = 0;
    input.append(chunk, got);
    if (connection.holdInput(input.size()) && !pausedSince) pausedSince = Clock::now();
    return read;
}

// An idle session keeps no buffer.
void cSession::releaseInput() {
    if (consumed < input.size()) {
        connection.holdInput(buffered());
        return;
    }
    std::string().swap(input);
    consumed = searched = 0;
    connection.holdInput(0);
}

bool cSession::reply(const std::string& text) { return connection.writeAndFlush(text); }

void cSession::log(const std::string& message) { listener.getLogWriter()->write(message, clientAddress); }

void cSession::logIncoming(const std::string& line) { log(inputMessage("[INCOMING][INFO] ", withoutLineEnd(line))); }

bool cSession::mayLogNoisy(eLogLevel level) {
    if (!listener.getLogWriter()->writes(level)) return false;
    std::string summary;
    const bool allowed = noisyLog.take(cLogBudget::Clock::now(), summary);
    if (!summary.empty()) log(summary);
    return allowed && takeSharedLogBudget(*listener.getLogWriter(), level, clientAddress);
}

bool cSession::refuseControlCharacter(std::string_view command, const std::string& line) {
    if (mayLogNoisy(eLogLevel::warning))
        log(inputMessage("[INCOMING][WARNING] ", withoutLineEnd(line), " refused: a word holds a control character."));
    return reply(stli::replyLine(stli::eReplyCode::invalidParameter, command));
}

bool cSession::refuseByRights(std::string_view command, std::string_view request, const st_RightsDecision& decision) {
    metrics().countRefusedByRights();
    if (mayLogNoisy(eLogLevel::warning))
        log("[WARNING] " +
            auditMessage(decision.identity, clientAddress, request, stli::replyCodeWord(stli::eReplyCode::notAllowed)));
    return reply(stli::replyLine(stli::eReplyCode::notAllowed, command));
}

void cSession::audit(const st_RightsDecision& decision, std::string_view request, std::string_view outcome) {
    log("[INFO] " + auditMessage(decision.identity, clientAddress, request, outcome));
}

void cSession::auditRawReply(const st_RightsDecision& decision, const std::string& request, std::string_view reply,
                             int32_t httpStatus) {
    std::string outcome(stli::replyCodeOf(reply));
    outcome += httpStatus > 0 ? ", HTTP " + std::to_string(httpStatus) : ", no HTTP status";
    audit(decision, request, outcome);
}

bool cSession::hello(const std::string& line) {
    logIncoming(line);
    if (std::optional<bool> asked = helloDeviceInformation(withoutLineEnd(line))) {
        askedDeviceInformation = asked;
        connection.setDeviceInformation(*asked);
    }
    if (std::optional<bool> numbers = helloEventNumbers(withoutLineEnd(line))) connection.setEventNumbers(*numbers);
    return reply(helloReply(askedDeviceInformation, connection.wantsEventNumbers()
                                                        ? std::optional<std::string_view>(eventEpoch())
                                                        : std::nullopt));
}

// The provider may take long to answer, so the command runs apart and the session reads on; its
// reply follows when the provider has answered. A command refused before the provider is asked
// is answered at once, in the order of the lines.
bool cSession::rawCommand(const std::string& line) {
    log("[INCOMING][INFO] RawJsonCommand.");
    st_RawCommand command;
    std::string parseError;
    parseRawCommand(line, command, parseError);
    const st_RightsDecision decision = listener.getRights().mayRaw(identity, command.method, command.resource);
    const std::string request = rawRequestText(command.method, command.resource);
    if (!decision.allowed) return refuseByRights(stli::rawCommandWord, request, decision);
    if (!cRawCommands::reachesProvider(line)) {
        const std::string answer = listener.getProvider()->sendHttpRequest(line);
        auditRawReply(decision, request, answer, 0);
        return reply(answer + "\r\n");
    }
    const auto onReply = [this, decision, request](const std::string& answer, int32_t httpStatus) {
        auditRawReply(decision, request, answer, httpStatus);
    };
    const cRawCommands::eStarted started = rawCommands.start(listener.getProvider(), line, onReply);
    if (started == cRawCommands::eStarted::started) return true;
    auditRawReply(decision, request, rawCommandsBusy, 0);
    if (started != cRawCommands::eStarted::noThread && mayLogNoisy(eLogLevel::warning)) log(rawCommandRefusal(started));
    return reply(rawCommandsBusy);
}

std::string cSession::rawCommandRefusal(cRawCommands::eStarted started) const {
    const cRawCommandQuota& quota = rawCommands.limits();
    switch (started) {
        case cRawCommands::eStarted::addressFull:
            return "[INCOMING][WARNING] " + std::to_string(quota.perAddress) +
                   " raw commands from this address still run; refused.";
        case cRawCommands::eStarted::serverFull:
            return "[INCOMING][WARNING] " + std::to_string(quota.total) +
                   " raw commands of all clients still run; refused.";
        default:
            return "[INCOMING][WARNING] " + std::to_string(cRawCommands::maxRunning) +
                   " raw commands of this connection still run; refused.";
    }
}

bool cSession::bye(const std::string& line) {
    logIncoming(line);
    reply(byeReply);
    return false;
}

bool cSession::callControl(const std::string& line) {
    logIncoming(line);
    const std::vector<std::string> words = cPhoneRegistry::parseMessage(line);
    const std::string device = words.size() > 1 ? words[1] : std::string();
    const std::string request = words[0] + " " + device;
    const st_RightsDecision decision = listener.getRights().mayControl(identity, device);
    if (!decision.allowed) return refuseByRights(words[0], request, decision);
    const std::string answer = listener.getPhone()->processSimpleRequest(line, &connection);
    audit(decision, request, stli::replyCodeOf(answer));
    return reply(answer);
}

bool cSession::monitorStart(const std::string& line) {
    logIncoming(line);
    if (const auto refused = refusedMonitoring(stli::eCommand::monitorStart, cPhoneRegistry::monitorExtension(line)))
        return *refused;
    return reply(listener.getPhone()->monitorStart(line, &connection, clientAddress));
}

std::optional<bool> cSession::refusedMonitoring(stli::eCommand command, const std::string& device) {
    const st_RightsDecision decision = listener.getRights().mayMonitor(identity, device);
    if (decision.allowed) return std::nullopt;
    const std::string_view word = stli::commandWord(command);
    return refuseByRights(word, std::string(word) + " " + device, decision);
}

bool cSession::monitorStop(const std::string& line) {
    logIncoming(line);
    return reply(listener.getPhone()->monitorStop(line, &connection, clientAddress));
}

bool cSession::monitorResume(const std::string& line) {
    logIncoming(line);
    const std::vector<std::string> words = cPhoneRegistry::parseMessage(line);
    if (words.size() > 1)
        if (const auto refused = refusedMonitoring(stli::eCommand::monitorResume, words[1])) return *refused;
    return reply(listener.getPhone()->monitorResume(line, &connection, clientAddress));
}

bool cSession::snapshotDevice(const std::string& line) {
    logIncoming(line);
    if (const auto refused = refusedMonitoring(stli::eCommand::snapshotDevice, cPhoneRegistry::monitorExtension(line)))
        return *refused;
    return reply(listener.getPhone()->snapshotDevice(line));
}

bool cSession::unknown(const std::string& line) {
    if (mayLogNoisy(eLogLevel::info)) log(inputMessage("[INCOMING][INFO] ", withoutLineEnd(line)));
    static const std::string& unknownReply =
        lastingReply(stli::replyLine(stli::eReplyCode::error, stli::unknownCommandWord));
    return reply(unknownReply);
}

// A phone's notification in the query of the request line. The headers are read first, so a
// request that never completes is not processed.
bool cSession::phoneGet(const std::string& line) {
    if (isMetricsTarget(targetOf(line)) && !admitsClientRequests()) return false;
    beginHttp(line, eRequest::get);
    return true;
}

// A phone's notification in the body, whose length the Content-Length header gives.
bool cSession::phonePost(const std::string& line) {
    beginHttp(line, eRequest::post);
    return true;
}

void cSession::beginHttp(const std::string& line, eRequest kind) {
    phase = ePhase::httpHeaders;
    httpDeadline = Clock::now() + limits.httpRequestTime;
    request = kind;
    requestLine = line;
    framing = st_BodyFraming{};
}

bool cSession::header(const std::string& line) {
    if (line[0] != '\r' && line[0] != '\n') {
        if (request == eRequest::post) takeFraming(line, framing);
        return true;
    }
    if (request == eRequest::get) {
        answerGet();
        return false;
    }
    return afterPostHeaders();
}

void cSession::answerGet() {
    const std::string& line = requestLine;
    if (line.size() > limits.maxRequestLine) {
        log("[INCOMING][WARNING] GET request line of " + std::to_string(line.size()) + " bytes is longer than " +
            std::to_string(limits.maxRequestLine) + " bytes; refused.");
        metrics().countIgnored(eIgnoredReason::badFraming);
        reply(httpUriTooLong);
        return;
    }
    if (isMetricsTarget(targetOf(line))) {
        reply(metricsResponse(listener.getPhone()));
        return;
    }
    if (std::optional<std::string> text = queryOf(line)) {
        listener.getPhone()->parseAndSend(*text, clientAddress);
    } else {
        metrics().countIgnored(eIgnoredReason::badFraming);
        log("[INCOMING][WARNING] GET request no message.");
    }
    reply(httpOk);
}

bool cSession::afterPostHeaders() {
    // A body whose length the headers do not settle is not guessed at.
    if (std::optional<std::string> refusal = framingRefusal(framing)) {
        metrics().countIgnored(eIgnoredReason::badFraming);
        reply(*refusal);
        return false;
    }
    const long long contentLength = framing.contentLength;
    if (contentLength <= 0) {
        reply(httpOk);
        return false;
    }
    if (static_cast<unsigned long long>(contentLength) > limits.maxPostBody) {
        metrics().countIgnored(eIgnoredReason::badFraming);
        log("[INCOMING][WARNING] POST body of " + std::to_string(contentLength) + " bytes is longer than " +
            std::to_string(limits.maxPostBody) + " bytes; refused.");
        reply(httpTooLarge);
        return false;
    }
    phase = ePhase::httpBody;
    bodyLength = static_cast<std::size_t>(contentLength);
    return true;
}

// The body is exactly bodyLength bytes, taken as text up to its first zero byte and without the
// line ends that close it. A raw CR or LF is never part of an encoded value, but left at the end
// it would make the last value hold a line break, and the notification would be refused.
void cSession::answerPost() {
    std::string body = input.substr(consumed, bodyLength);
    consumed += bodyLength;
    body.resize(std::min(body.find('\0'), body.size()));
    body.erase(body.find_last_not_of("\r\n") + 1); // npos + 1 == 0: a body of line ends only
    listener.getPhone()->parseAndSend(body, clientAddress);
    reply(httpOk);
}

void cSession::takeFraming(const std::string& header, st_BodyFraming& framing) {
    if (const std::optional<std::string> notNumber = telvina::takeFraming(header, framing))
        log("[INCOMING][WARNING] Content-Length is not a number: \"" + loggableInput(*notNumber) + "\"");
}

// The answer to a POST whose body length is ambiguous or coded in a way this server does not
// read; nothing for a body that Content-Length alone describes.
std::optional<std::string> cSession::framingRefusal(const st_BodyFraming& framing) {
    if (framing.transferEncoding && framing.lengthGiven) {
        log("[INCOMING][WARNING] POST with both Content-Length and Transfer-Encoding; refused.");
        return httpBadRequest;
    }
    if (framing.transferEncoding) {
        log("[INCOMING][WARNING] POST with a Transfer-Encoding: Transfer-Encoding is not supported; refused.");
        return httpNotImplemented;
    }
    if (framing.lengthsDiffer) {
        log("[INCOMING][WARNING] POST with Content-Length values that differ; refused.");
        return httpBadRequest;
    }
    return std::nullopt;
}

void cSession::logDropped(const char* what, bool timedOut) {
    metrics().countIgnored(eIgnoredReason::badFraming);
    if (timedOut) {
        log(std::string("[INCOMING][WARNING] HTTP request dropped: ") + what + " incomplete after " +
            std::to_string(limits.httpRequestTime.count()) + " ms.");
    } else {
        log(std::string("[INCOMING][WARNING] HTTP request dropped: connection ended inside the ") + what + ".");
    }
}

void cSession::end() {
    LogWriter& writer = *listener.getLogWriter();
    if (takeSharedLogBudget(writer, eLogLevel::debug, clientAddress)) log("[DEBUG] Communication ended.");
    rawCommands.finish();
    if (const std::string summary = noisyLog.leftOutSummary(); !summary.empty()) log(summary);
    cPhoneRegistry* phone = listener.getPhone();
    for (const std::string& extension : phone->getExtensions(&connection))
        phone->unsetSubscriber(extension, &connection);
    listener.removeSocket(connection.socket());
    if (countedAsClient) metrics().clientDisconnected();
    std::string().swap(input);
    connection.holdInput(0);
    connection.finish(std::chrono::milliseconds(cClientConnection::sendTimeoutMs));
}

} // namespace

std::shared_ptr<cLoopTask> newSession(cOpensslServer& listener, std::shared_ptr<cClientConnection> connection,
                                      std::string clientAddress, std::string received, bool keepAlive) {
    return std::make_shared<cSession>(listener, std::move(connection), std::move(clientAddress), std::move(received),
                                      true, keepAlive);
}

// The steps of a connection without a socket follow each other at once: its reads never wait.
void communicate(cOpensslServer* listener, std::shared_ptr<cClientConnection> connection, std::string clientAddress) {
    cSession session(*listener, std::move(connection), std::move(clientAddress), std::string(), false, false);
    using eWhat = cLoopTask::st_Next::eWhat;
    for (;;) {
        const cLoopTask::st_Next next = session.resume(cLoopTask::ePool::waits, cLoopTask::eWhy::ready);
        if (next.what == eWhat::pause) std::this_thread::sleep_until(*next.until);
        if (next.what != eWhat::pause && next.what != eWhat::run) break;
    }
    session.end();
}

} // namespace telvina
