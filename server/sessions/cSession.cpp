#include "cSession.h"

#include "KeepAlive.h"
#include "LastingReply.h"
#include "StliHello.h"

#include "LogText.h"
#include "Metrics.h"
#include "cMemoryBudget.h"
#include "cRawCommand.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace telvina {

namespace {

const std::string& byeReply = lastingReply(stli::replyLine(stli::eReplyCode::success, stli::eCommand::bye));
const std::string& rawCommandsBusy = lastingReply(rawReply::error() + "\r\n");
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

} // namespace

cSession::cSession(cServices& served, std::shared_ptr<cClientConnection> client, std::string address,
                   std::string received, bool announce, bool keepAlive)
    : services(served),
      keepAliveOn(keepAlive),
      owned(std::move(client)),
      connection(*owned),
      clientAddress(std::move(address)),
      peer(parseAddress(clientAddress)),
      limits(served.sessionLimits()),
      rawCommands(connection, clientAddress),
      input(std::move(received)),
      phase(announce             ? ePhase::opening
            : connection.isTls() ? ePhase::handshake
                                 : ePhase::firstLine),
      firstLineDeadline(connection.acceptedAt() + limits.firstLineTime),
      report(served, connection, clientAddress, limits) {
    connection.setDeviceInformation(served.deviceInformation());
    identity.address = parseAddress(clientAddress);
    if (phase == ePhase::firstLine) beginRequests();
}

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
    LogWriter& writer = *services.log;
    if (takeSharedLogBudget(writer, eLogLevel::debug, clientAddress)) log("[DEBUG] New thread created.");
    phase = connection.isTls() ? ePhase::handshake : ePhase::firstLine;
    if (phase == ePhase::firstLine) beginRequests();
}

void cSession::beginRequests() {
    // A reload that narrows the client's rights also stops the events it may no longer monitor.
    connection.setEventFilter([&rights = services.rights, client = identity](const std::string& extension) {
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
            if (buffered() < report.bodyLength()) return std::nullopt;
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
            return report.deadline();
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
            report.logDropped("headers", true);
            return;
        case ePhase::httpBody:
            report.logDropped("body", true);
            return;
        default:
            log("[INFO] No line from the client within serverClientIdleMinutes (" +
                std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limits.clientIdleTime).count()) +
                "); connection closed.");
    }
}

void cSession::noteInputEnded() {
    if (phase == ePhase::httpHeaders) report.logDropped("headers", false);
    if (phase == ePhase::httpBody) report.logDropped("body", false);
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
        services.registry.noteStli(connection.socket(), !connection.isTls());
    }
    // A control character in a device or number would travel on to phones, logs and other clients.
    if (matched != nullptr && matched->deviceCommand && holdsControlCharacter(withoutLineEnd(line)))
        return refuseControlCharacter(matched->prefix, line);
    return (this->*handler)(line);
}

bool cSession::isStliRoute(Handler handler) const {
    return handler != &cSession::phoneGet && handler != &cSession::phonePost;
}

bool cSession::admitsClientRequests() { return peer && services.registry.admitsClientRequests(*peer, clientAddress); }

bool cSession::mayServeStli() const { return connection.isTls() || services.registry.plainStliAllowed(); }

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

void cSession::log(const std::string& message) { services.log->write(message, clientAddress); }

void cSession::logIncoming(const std::string& line) { log(inputMessage("[INCOMING][INFO] ", withoutLineEnd(line))); }

bool cSession::mayLogNoisy(eLogLevel level) {
    if (!services.log->writes(level)) return false;
    std::string summary;
    const bool allowed = noisyLog.take(cLogBudget::Clock::now(), summary);
    if (!summary.empty()) log(summary);
    return allowed && takeSharedLogBudget(*services.log, level, clientAddress);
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
    const st_RightsDecision decision = services.rights.mayRaw(identity, command.method, command.resource);
    const std::string request = rawRequestText(command.method, command.resource);
    if (!decision.allowed) return refuseByRights(stli::rawCommandWord, request, decision);
    if (!cRawCommands::reachesProvider(line)) {
        const std::string answer = services.provider()->sendHttpRequest(line);
        auditRawReply(decision, request, answer, 0);
        return reply(answer + "\r\n");
    }
    const auto onReply = [this, decision, request](const std::string& answer, int32_t httpStatus) {
        auditRawReply(decision, request, answer, httpStatus);
    };
    const cRawCommands::eStarted started = rawCommands.start(services.provider(), line, onReply);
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
    const st_RightsDecision decision = services.rights.mayControl(identity, device);
    if (!decision.allowed) return refuseByRights(words[0], request, decision);
    const std::string answer = services.phones->processSimpleRequest(line, &connection);
    audit(decision, request, stli::replyCodeOf(answer));
    return reply(answer);
}

bool cSession::monitorStart(const std::string& line) {
    logIncoming(line);
    if (const auto refused = refusedMonitoring(stli::eCommand::monitorStart, cPhoneRegistry::monitorExtension(line)))
        return *refused;
    return reply(services.phones->monitorStart(line, &connection, clientAddress));
}

std::optional<bool> cSession::refusedMonitoring(stli::eCommand command, const std::string& device) {
    const st_RightsDecision decision = services.rights.mayMonitor(identity, device);
    if (decision.allowed) return std::nullopt;
    const std::string_view word = stli::commandWord(command);
    return refuseByRights(word, std::string(word) + " " + device, decision);
}

bool cSession::monitorStop(const std::string& line) {
    logIncoming(line);
    return reply(services.phones->monitorStop(line, &connection, clientAddress));
}

bool cSession::monitorResume(const std::string& line) {
    logIncoming(line);
    const std::vector<std::string> words = cPhoneRegistry::parseMessage(line);
    if (words.size() > 1)
        if (const auto refused = refusedMonitoring(stli::eCommand::monitorResume, words[1])) return *refused;
    return reply(services.phones->monitorResume(line, &connection, clientAddress));
}

bool cSession::snapshotDevice(const std::string& line) {
    logIncoming(line);
    if (const auto refused = refusedMonitoring(stli::eCommand::snapshotDevice, cPhoneRegistry::monitorExtension(line)))
        return *refused;
    return reply(services.phones->snapshotDevice(line));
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
    if (cPhoneReport::isMetricsRequest(line) && !admitsClientRequests()) return false;
    beginHttp(line, cPhoneReport::eKind::get);
    return true;
}

// A phone's notification in the body, whose length the Content-Length header gives.
bool cSession::phonePost(const std::string& line) {
    beginHttp(line, cPhoneReport::eKind::post);
    return true;
}

void cSession::beginHttp(const std::string& line, cPhoneReport::eKind kind) {
    phase = ePhase::httpHeaders;
    report.begin(line, kind);
}

bool cSession::header(const std::string& line) {
    switch (report.header(line)) {
        case cPhoneReport::eNext::header:
            return true;
        case cPhoneReport::eNext::body:
            phase = ePhase::httpBody;
            return true;
        default:
            return false;
    }
}

void cSession::answerPost() {
    std::string body = input.substr(consumed, report.bodyLength());
    consumed += report.bodyLength();
    report.answerPost(std::move(body));
}

void cSession::end() {
    LogWriter& writer = *services.log;
    if (takeSharedLogBudget(writer, eLogLevel::debug, clientAddress)) log("[DEBUG] Communication ended.");
    rawCommands.finish();
    if (const std::string summary = noisyLog.leftOutSummary(); !summary.empty()) log(summary);
    cPhoneRegistry* phone = services.phones;
    for (const std::string& extension : phone->getExtensions(&connection))
        phone->unsetSubscriber(extension, &connection);
    services.registry.removeSocket(connection.socket());
    if (countedAsClient) metrics().clientDisconnected();
    std::string().swap(input);
    connection.holdInput(0);
    connection.finish(std::chrono::milliseconds(cClientConnection::sendTimeoutMs));
}

} // namespace telvina
