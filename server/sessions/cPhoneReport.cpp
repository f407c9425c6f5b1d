#include "cPhoneReport.h"

#include "LastingReply.h"
#include "LogText.h"
#include "Metrics.h"
#include "MetricsPage.h"

#include <algorithm>

namespace telvina {

namespace {

const std::string& httpOk = lastingReply("HTTP/1.1 200 Ok\r\n");
const std::string& httpTooLarge = lastingReply("HTTP/1.1 413 Payload Too Large\r\n");
const std::string& httpBadRequest = lastingReply("HTTP/1.1 400 Bad Request\r\n");
const std::string& httpNotImplemented = lastingReply("HTTP/1.1 501 Not Implemented\r\n");
const std::string& httpUriTooLong = lastingReply("HTTP/1.1 414 URI Too Long\r\n");
constexpr std::size_t httpVersionSuffix = 11; // " HTTP/1.1" CR LF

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

} // namespace

cPhoneReport::cPhoneReport(cServices& served, cClientConnection& client, const std::string& address,
                           const st_SessionLimits& sessionLimits)
    : services(served), connection(client), clientAddress(address), limits(sessionLimits) {}

bool cPhoneReport::isMetricsRequest(const std::string& line) { return isMetricsTarget(targetOf(line)); }

void cPhoneReport::begin(const std::string& line, eKind requestKind) {
    until = Clock::now() + limits.httpRequestTime;
    kind = requestKind;
    requestLine = line;
    framing = st_BodyFraming{};
}

cPhoneReport::eNext cPhoneReport::header(const std::string& line) {
    if (line[0] != '\r' && line[0] != '\n') {
        if (kind == eKind::post) takeFraming(line);
        return eNext::header;
    }
    if (kind == eKind::get) {
        answerGet();
        return eNext::answered;
    }
    return afterPostHeaders();
}

void cPhoneReport::answerGet() {
    const std::string& line = requestLine;
    if (line.size() > limits.maxRequestLine) {
        log("[INCOMING][WARNING] GET request line of " + std::to_string(line.size()) + " bytes is longer than " +
            std::to_string(limits.maxRequestLine) + " bytes; refused.");
        metrics().countIgnored(eIgnoredReason::badFraming);
        reply(httpUriTooLong);
        return;
    }
    if (isMetricsTarget(targetOf(line))) {
        reply(metricsResponse(services.phones));
        return;
    }
    if (std::optional<std::string> text = queryOf(line)) {
        services.phones->parseAndSend(*text, clientAddress);
    } else {
        metrics().countIgnored(eIgnoredReason::badFraming);
        log("[INCOMING][WARNING] GET request no message.");
    }
    reply(httpOk);
}

cPhoneReport::eNext cPhoneReport::afterPostHeaders() {
    // A body whose length the headers do not settle is not guessed at.
    if (std::optional<std::string> refusal = framingRefusal()) {
        metrics().countIgnored(eIgnoredReason::badFraming);
        reply(*refusal);
        return eNext::answered;
    }
    const long long contentLength = framing.contentLength;
    if (contentLength <= 0) {
        reply(httpOk);
        return eNext::answered;
    }
    if (static_cast<unsigned long long>(contentLength) > limits.maxPostBody) {
        metrics().countIgnored(eIgnoredReason::badFraming);
        log("[INCOMING][WARNING] POST body of " + std::to_string(contentLength) + " bytes is longer than " +
            std::to_string(limits.maxPostBody) + " bytes; refused.");
        reply(httpTooLarge);
        return eNext::answered;
    }
    length = static_cast<std::size_t>(contentLength);
    return eNext::body;
}

// The body is exactly bodyLength bytes, taken as text up to its first zero byte and without the
// line ends that close it. A raw CR or LF is never part of an encoded value, but left at the end
// it would make the last value hold a line break, and the notification would be refused.
void cPhoneReport::answerPost(std::string body) {
    body.resize(std::min(body.find('\0'), body.size()));
    body.erase(body.find_last_not_of("\r\n") + 1); // npos + 1 == 0: a body of line ends only
    services.phones->parseAndSend(body, clientAddress);
    reply(httpOk);
}

void cPhoneReport::takeFraming(const std::string& header) {
    if (const std::optional<std::string> notNumber = telvina::takeFraming(header, framing))
        log("[INCOMING][WARNING] Content-Length is not a number: \"" + loggableInput(*notNumber) + "\"");
}

std::optional<std::string> cPhoneReport::framingRefusal() {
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

void cPhoneReport::logDropped(const char* what, bool timedOut) {
    metrics().countIgnored(eIgnoredReason::badFraming);
    if (timedOut) {
        log(std::string("[INCOMING][WARNING] HTTP request dropped: ") + what + " incomplete after " +
            std::to_string(limits.httpRequestTime.count()) + " ms.");
    } else {
        log(std::string("[INCOMING][WARNING] HTTP request dropped: connection ended inside the ") + what + ".");
    }
}

void cPhoneReport::log(const std::string& message) { services.log->write(message, clientAddress); }

bool cPhoneReport::reply(const std::string& text) { return connection.writeAndFlush(text); }

} // namespace telvina
