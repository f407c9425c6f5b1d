// The session of one accepted connection: STLI requests from database clients, or one HTTP
// notification from a desk phone, told apart by the beginning of each line.
#include "HttpFraming.h"
#include "StliHello.h"
#include "cOpensslServer.h"
#include "cRawCommands.h"

#include "LogText.h"
#include "Metrics.h"
#include "MetricsPage.h"
#include "StliWords.h"
#include "cLogBudget.h"
#include "cRawCommand.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

namespace {

// A fixed reply, written straight from this text by session threads, which may still run while
// the process exits and destroys its static objects: it is never destroyed.
const std::string& lastingReply(std::string text) { return *new const std::string(std::move(text)); }

const std::string& byeReply = lastingReply(stli::replyLine(stli::eReplyCode::success, stli::eCommand::bye));
const std::string& rawCommandsBusy = lastingReply(std::string(rawReply::error) + "\r\n");
const std::string& httpOk = lastingReply("HTTP/1.1 200 Ok\r\n");
const std::string& httpTooLarge = lastingReply("HTTP/1.1 413 Payload Too Large\r\n");
const std::string& httpBadRequest = lastingReply("HTTP/1.1 400 Bad Request\r\n");
const std::string& httpNotImplemented = lastingReply("HTTP/1.1 501 Not Implemented\r\n");
const std::string& httpUriTooLong = lastingReply("HTTP/1.1 414 URI Too Long\r\n");
constexpr std::size_t httpVersionSuffix = 11; // " HTTP/1.1" CR LF
constexpr int pieceSize = 1024;               // a piece holds at most 1023 bytes
// A line longer than this gets room for the longest line at once: a block of its own that the
// system fills only as the line grows and takes back whole when it is freed, where doubling
// would leave every smaller block free but resident in the arenas.
constexpr std::size_t longLine = 4 * 1024;

// The code word of a reply line ("SUCCESS" of "error_ind SUCCESS MakeCall").
std::string_view replyCodeOf(std::string_view reply) {
    const std::size_t start = reply.find(' ');
    if (start == std::string_view::npos) return reply;
    const std::size_t end = reply.find_first_of(" \r\n", start + 1);
    return reply.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
}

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

// Input that a session holds for its peer counts toward the memory budget until it is handed on
// or dropped.
class cHeldInput {
public:
    explicit cHeldInput(cClientConnection& client) : connection(client) {}
    ~cHeldInput() { connection.holdInput(0); }
    cHeldInput(const cHeldInput&) = delete;
    cHeldInput& operator=(const cHeldInput&) = delete;

private:
    cClientConnection& connection;
};

class cSession {
public:
    cSession(cOpensslServer& server, cClientConnection& client, std::string address)
        : listener(server),
          connection(client),
          clientAddress(std::move(address)),
          peer(parseAddress(clientAddress)),
          limits(server.getSessionLimits()),
          rawCommands(client, clientAddress) {
        connection.setDeviceInformation(server.getDeviceInformation());
        identity.address = parseAddress(clientAddress);
    }

    // Answers requests until the peer leaves, says BYE or has sent its one HTTP request.
    void run();
    // Waits for the raw commands still running, then drops the connection's subscriptions and
    // its socket registration; the connection may be freed afterwards.
    void end();

private:
    using Handler = bool (cSession::*)(const std::string& line); // false ends the session
    struct st_Route {
        std::string_view prefix;
        Handler handler;
        bool deviceCommand = false; // its words go to the phone registry
    };
    static const st_Route routes[];

    std::optional<std::string> readLine();
    // The next line of an STLI session, within the idle limit; logged when that passes.
    std::optional<std::string> readClientLine();
    // The first line of the connection, within the first-line limit; logged when that passes.
    std::optional<std::string> readFirstLine();
    bool handshake(cClientConnection::Clock::time_point deadline);
    // False (and the refusal counted) when the peer may not speak STLI or read /metrics.
    bool admitsClientRequests();
    bool handle(const std::string& line);
    // Answers "error_ind LINKOUTOFSERVICE STLI", in plain text, so that the client can tell why.
    bool refusePlainStli();
    // False when this is an STLI line on the plain port and serverPlainStli is off.
    bool mayServeStli() const;
    bool reply(const std::string& text);
    void log(const std::string& message);
    void logIncoming(const std::string& line);
    // True when a line the peer can cause at will may be written now, within the connection's log
    // budget (which a flood of such lines soon uses up, so the line is made only when it may go).
    bool mayLogNoisy();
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

    bool readHeaders(st_BodyFraming* framing);
    void takeFraming(const std::string& header, st_BodyFraming& framing);
    std::optional<std::string> framingRefusal(const st_BodyFraming& framing);
    std::optional<std::string> readBody(std::size_t length);
    void logDropped(const char* what);

    cOpensslServer& listener;
    cClientConnection& connection;
    std::string clientAddress;
    std::optional<st_Address> peer; // clientAddress, read
    st_SessionLimits limits;
    std::optional<bool> askedDeviceInformation; // what the session's hellos asked for
    bool countedAsClient = false;               // the session has sent an STLI line, so it counts as a client
    cRawCommands rawCommands;
    cLogBudget noisyLog;
    st_ClientIdentity identity; // the peer's address, and after the TLS handshake its certificate's name
};

// Checked in this order; the first prefix that begins the line decides.
const cSession::st_Route cSession::routes[] = {
    {stli::commandWord(stli::eCommand::hello), &cSession::hello},
    {"{", &cSession::rawCommand},
    {stli::commandWord(stli::eCommand::bye), &cSession::bye},
    {stli::commandWord(stli::eCommand::makeCall), &cSession::callControl, true},
    {stli::commandWord(stli::eCommand::monitorStart), &cSession::monitorStart, true},
    {stli::commandWord(stli::eCommand::clearConnection), &cSession::callControl, true},
    {stli::commandWord(stli::eCommand::monitorStop), &cSession::monitorStop, true},
    {stli::commandWord(stli::eCommand::answerCall), &cSession::callControl, true},
    {stli::commandWord(stli::eCommand::transferCall), &cSession::callControl, true},
    {stli::commandWord(stli::eCommand::holdCall), &cSession::callControl, true},
    {stli::commandWord(stli::eCommand::retrieveCall), &cSession::callControl, true},
    {stli::commandWord(stli::eCommand::monitorResume), &cSession::monitorResume, true},
    {stli::commandWord(stli::eCommand::snapshotDevice), &cSession::snapshotDevice, true},
    {"GET", &cSession::phoneGet},
    {"POST", &cSession::phonePost},
};

// A peer that connects and says nothing, or stalls in the TLS handshake or its first line, is let go
// after the first-line limit on either port; one that has spoken STLI may stay silent up to the
// idle limit, if there is one. Dead peers that never close are found by the connection's keep-alive.
void cSession::run() {
    const cClientConnection::Clock::time_point firstLineDeadline = connection.acceptedAt() + limits.firstLineTime;
    if (connection.isTls() && !handshake(firstLineDeadline)) return;
    // A reload that narrows the client's rights also stops the events it may no longer monitor.
    connection.setEventFilter([&rights = listener.getRights(), client = identity](const std::string& extension) {
        return rights.mayMonitor(client, extension).allowed;
    });
    connection.setReadDeadline(firstLineDeadline);
    std::optional<std::string> line = readFirstLine();
    // Without an idle limit the deadline goes once; the phones' handlers set deadlines of their own.
    if (limits.clientIdleTime.count() == 0) connection.setReadDeadline(std::nullopt);
    while (line) {
        if (!handle(*line)) return;
        line = readClientLine();
    }
}

std::optional<std::string> cSession::readFirstLine() {
    std::optional<std::string> line = readLine();
    if (!line && connection.readTimedOut())
        log("[INCOMING][WARNING] First line not complete within " + std::to_string(limits.firstLineTime.count()) +
            " ms; connection closed.");
    return line;
}

std::optional<std::string> cSession::readClientLine() {
    if (limits.clientIdleTime.count() > 0)
        connection.setReadDeadline(cClientConnection::Clock::now() + limits.clientIdleTime);
    std::optional<std::string> line = readLine();
    if (!line && connection.readTimedOut())
        log("[INFO] No line from the client within serverClientIdleMinutes (" +
            std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limits.clientIdleTime).count()) +
            "); connection closed.");
    return line;
}

// The TLS handshake counts toward the first line's time, so a peer that stalls in it costs no
// more than one that stalls in its first line.
bool cSession::handshake(cClientConnection::Clock::time_point deadline) {
    std::string reason;
    if (!connection.acceptTls(deadline, reason)) {
        if (isPlainStli(connection.plainTextStart())) return admitsClientRequests() && refusePlainStli();
        log("[WARNING] TLS handshake failed: " + reason);
        metrics().countRefused(eRefusedReason::tlsHandshakeFailed);
        return false;
    }
    const std::string subject = connection.peerCertificateSubject();
    if (!subject.empty()) log("[INFO] TLS client certificate " + subject);
    identity.commonName = connection.peerCertificateName();
    return true;
}

bool cSession::handle(const std::string& line) {
    const st_Route* matched = nullptr;
    for (const st_Route& route : routes) {
        // The first byte rules out most routes without a comparison of the whole prefix.
        if (line[0] == route.prefix[0] && line.starts_with(route.prefix)) {
            matched = &route;
            break;
        }
    }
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
    const std::string answer = cPhone::generateErrorMessage("LINKOUTOFSERVICE", "STLI");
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

// A line in pieces of at most 1023 bytes, joined until a piece ends with LF. A bare LF at the end
// becomes CR LF, so that every handler can drop the last two characters of any line. Nothing when
// the connection ends or fails first, or the line grows beyond the limit.
std::optional<std::string> cSession::readLine() {
    const cHeldInput held(connection); // reports the line gone only once it is freed
    std::string line;
    char piece[pieceSize];
    while (line.empty() || line.back() != '\n') {
        int got = BIO_gets(connection.chain(), piece, pieceSize);
        // A connection shut down still gives what was queued on it before: none of that is taken.
        if (got <= 0 || connection.shedByBudget()) return std::nullopt;
        line.append(piece, static_cast<std::size_t>(got));
        if (line.size() > longLine && line.capacity() < limits.maxLineLength + pieceSize)
            line.reserve(limits.maxLineLength + pieceSize);
        connection.holdInput(line.size());
        if (line.size() > limits.maxLineLength) {
            metrics().countRefused(eRefusedReason::lineTooLong);
            log("[INCOMING][WARNING] Line longer than " + std::to_string(limits.maxLineLength) +
                " bytes; connection closed.");
            return std::nullopt;
        }
    }
    if (line.size() < 2 || line[line.size() - 2] != '\r') line.insert(line.size() - 1, 1, '\r');
    return line;
}

bool cSession::reply(const std::string& text) { return connection.writeAndFlush(text); }

void cSession::log(const std::string& message) { listener.getLogWriter()->write(message, clientAddress); }

void cSession::logIncoming(const std::string& line) { log(inputMessage("[INCOMING][INFO] ", withoutLineEnd(line))); }

bool cSession::mayLogNoisy() {
    std::string summary;
    const bool allowed = noisyLog.take(cLogBudget::Clock::now(), summary);
    if (!summary.empty()) log(summary);
    return allowed && takeSharedLogBudget(*listener.getLogWriter(), clientAddress);
}

bool cSession::refuseControlCharacter(std::string_view command, const std::string& line) {
    if (mayLogNoisy())
        log(inputMessage("[INCOMING][WARNING] ", withoutLineEnd(line), " refused: a word holds a control character."));
    return reply(cPhone::generateErrorMessage("INVALPARAM", std::string(command)));
}

bool cSession::refuseByRights(std::string_view command, std::string_view request, const st_RightsDecision& decision) {
    metrics().countRefusedByRights();
    if (mayLogNoisy()) log("[WARNING] " + auditMessage(decision.identity, clientAddress, request, "NOTALLOWED"));
    return reply(stli::replyLine(stli::replyCodeWord(stli::eReplyCode::notAllowed), command));
}

void cSession::audit(const st_RightsDecision& decision, std::string_view request, std::string_view outcome) {
    log("[INFO] " + auditMessage(decision.identity, clientAddress, request, outcome));
}

void cSession::auditRawReply(const st_RightsDecision& decision, const std::string& request, std::string_view reply,
                             int32_t httpStatus) {
    std::string outcome(replyCodeOf(reply));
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
    if (started != cRawCommands::eStarted::noThread && mayLogNoisy()) log(rawCommandRefusal(started));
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
    const std::vector<std::string> words = cPhone::parseMessage(line);
    const std::string device = words.size() > 1 ? words[1] : std::string();
    const std::string request = words[0] + " " + device;
    const st_RightsDecision decision = listener.getRights().mayControl(identity, device);
    if (!decision.allowed) return refuseByRights(words[0], request, decision);
    const std::string answer = listener.getPhone()->processSimpleRequest(line, &connection);
    audit(decision, request, replyCodeOf(answer));
    return reply(answer);
}

bool cSession::monitorStart(const std::string& line) {
    logIncoming(line);
    if (const auto refused = refusedMonitoring(stli::eCommand::monitorStart, cPhone::monitorExtension(line)))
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
    const std::vector<std::string> words = cPhone::parseMessage(line);
    if (words.size() > 1)
        if (const auto refused = refusedMonitoring(stli::eCommand::monitorResume, words[1])) return *refused;
    return reply(listener.getPhone()->monitorResume(line, &connection, clientAddress));
}

bool cSession::snapshotDevice(const std::string& line) {
    logIncoming(line);
    if (const auto refused = refusedMonitoring(stli::eCommand::snapshotDevice, cPhone::monitorExtension(line)))
        return *refused;
    return reply(listener.getPhone()->snapshotDevice(line));
}

bool cSession::unknown(const std::string& line) {
    if (mayLogNoisy()) log(inputMessage("[INCOMING][INFO] ", withoutLineEnd(line)));
    static const std::string& unknownReply =
        lastingReply(stli::replyLine(stli::replyCodeWord(stli::eReplyCode::error), stli::unknownCommandWord));
    return reply(unknownReply);
}

// A phone's notification in the query of the request line. The headers are read first, so a
// request that never completes is not processed.
bool cSession::phoneGet(const std::string& line) {
    const bool metricsPage = isMetricsTarget(targetOf(line));
    if (metricsPage && !admitsClientRequests()) return false;
    connection.setReadDeadline(cClientConnection::Clock::now() + limits.httpRequestTime);
    if (!readHeaders(nullptr)) return false;
    if (line.size() > limits.maxRequestLine) {
        log("[INCOMING][WARNING] GET request line of " + std::to_string(line.size()) + " bytes is longer than " +
            std::to_string(limits.maxRequestLine) + " bytes; refused.");
        metrics().countIgnored(eIgnoredReason::badFraming);
        reply(httpUriTooLong);
        return false;
    }
    if (metricsPage) {
        reply(metricsResponse(listener.getPhone()));
        return false;
    }
    if (std::optional<std::string> text = queryOf(line)) {
        listener.getPhone()->parseAndSend(*text, clientAddress);
    } else {
        metrics().countIgnored(eIgnoredReason::badFraming);
        log("[INCOMING][WARNING] GET request no message.");
    }
    reply(httpOk);
    return false;
}

// A phone's notification in the body, whose length the Content-Length header gives.
bool cSession::phonePost(const std::string&) {
    connection.setReadDeadline(cClientConnection::Clock::now() + limits.httpRequestTime);
    st_BodyFraming framing;
    if (!readHeaders(&framing)) return false;
    // A body whose length the headers do not settle is not guessed at.
    if (std::optional<std::string> refusal = framingRefusal(framing)) {
        metrics().countIgnored(eIgnoredReason::badFraming);
        reply(*refusal);
        return false;
    }
    const long long contentLength = framing.contentLength;
    if (contentLength > 0) {
        if (static_cast<unsigned long long>(contentLength) > limits.maxPostBody) {
            metrics().countIgnored(eIgnoredReason::badFraming);
            log("[INCOMING][WARNING] POST body of " + std::to_string(contentLength) + " bytes is longer than " +
                std::to_string(limits.maxPostBody) + " bytes; refused.");
            reply(httpTooLarge);
            return false;
        }
        std::optional<std::string> body = readBody(static_cast<std::size_t>(contentLength));
        if (!body) return false;
        listener.getPhone()->parseAndSend(*body, clientAddress);
    }
    reply(httpOk);
    return false;
}

// Reads header lines up to the blank line; false (logged) when the request ends or stalls first.
bool cSession::readHeaders(st_BodyFraming* framing) {
    for (;;) {
        std::optional<std::string> header = readLine();
        if (!header) {
            logDropped("headers");
            return false;
        }
        if ((*header)[0] == '\r' || (*header)[0] == '\n') return true;
        if (framing != nullptr) takeFraming(*header, *framing);
    }
}

void cSession::takeFraming(const std::string& header, st_BodyFraming& framing) {
    if (const std::optional<std::string> notNumber = ::takeFraming(header, framing))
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

// Exactly length bytes of body, as text up to its first zero byte and without the line ends that
// close it; nothing (logged) when the request ends or stalls first. A raw CR or LF is never part
// of an encoded value, but left at the end it would make the last value hold a line break, and
// the notification would be refused.
std::optional<std::string> cSession::readBody(std::size_t length) {
    const cHeldInput held(connection);
    std::string body(length, '\0');
    connection.holdInput(length);
    std::size_t done = 0;
    while (done < length) {
        int got = BIO_read(connection.chain(), body.data() + done, static_cast<int>(length - done));
        if (got <= 0 || connection.shedByBudget()) {
            logDropped("body");
            return std::nullopt;
        }
        done += static_cast<std::size_t>(got);
    }
    body.resize(body.find('\0') == std::string::npos ? length : body.find('\0'));
    body.erase(body.find_last_not_of("\r\n") + 1); // npos + 1 == 0: a body of line ends only
    return body;
}

void cSession::logDropped(const char* what) {
    metrics().countIgnored(eIgnoredReason::badFraming);
    if (connection.readTimedOut()) {
        log(std::string("[INCOMING][WARNING] HTTP request dropped: ") + what + " incomplete after " +
            std::to_string(limits.httpRequestTime.count()) + " ms.");
    } else {
        log(std::string("[INCOMING][WARNING] HTTP request dropped: connection ended inside the ") + what + ".");
    }
}

void cSession::end() {
    rawCommands.finish();
    if (const std::string summary = noisyLog.leftOutSummary(); !summary.empty()) log(summary);
    cPhone* phone = listener.getPhone();
    for (const std::string& extension : phone->getExtensions(&connection))
        phone->unsetSubscriber(extension, &connection);
    listener.removeSocket(connection.socket());
    if (countedAsClient) metrics().clientDisconnected();
}

} // namespace

void communicate(cOpensslServer* listener, std::shared_ptr<cClientConnection> connection, std::string clientAddress,
                 std::chrono::milliseconds lastLinesWait) {
    cSession session(*listener, *connection, clientAddress);
    try {
        session.run();
    } catch (const std::exception& error) {
        listener->getLogWriter()->write(std::string("[ERROR] Session failed: ") + error.what(), clientAddress);
    }
    LogWriter& log = *listener->getLogWriter();
    if (takeSharedLogBudget(log, clientAddress)) log.write("[INFO] Communication ended.", clientAddress);
    session.end();
    connection->finish(lastLinesWait);
}
