// A desk phone's report over HTTP within a session: the request line and headers of a GET (the
// report in its query, or the /metrics page) or a POST (the report in its body, whose framing the
// headers must settle), its answer, and the phone registry that takes the report.
//
// Threads: whichever thread runs the session's step; a report belongs to its session, which holds
// it beside the connection, its peer's address and the session limits it refers to.
#pragma once

#include "HttpFraming.h"
#include "cClientConnection.h"
#include "cServices.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace telvina {

class cPhoneReport {
public:
    using Clock = std::chrono::steady_clock;
    enum class eKind : uint8_t { get, post };
    // What comes after a header line: more headers, the body, or nothing (the request is answered).
    enum class eNext : uint8_t { header, body, answered };

    cPhoneReport(cServices& services, cClientConnection& connection, const std::string& clientAddress,
                 const st_SessionLimits& limits);

    // True when requestLine is a GET of the metrics page, which only an allowed client may read.
    static bool isMetricsRequest(const std::string& requestLine);
    // A request begins with its request line; its headers must come within the time limit.
    void begin(const std::string& requestLine, eKind kind);
    eNext header(const std::string& line);
    // The length of the body that header announced.
    std::size_t bodyLength() const { return length; }
    // The body (bodyLength bytes) has come: answers the POST.
    void answerPost(std::string body);
    // When the request must be complete.
    Clock::time_point deadline() const { return until; }
    // Logs a request that was dropped inside its what ("headers", "body"): timed out or ended.
    void logDropped(const char* what, bool timedOut);

private:
    // After the headers: answers the GET.
    void answerGet();
    // After the headers of a POST: answered when there is no body or it is refused.
    eNext afterPostHeaders();
    void takeFraming(const std::string& header);
    // The answer to a POST whose body length is ambiguous or coded in a way this server does not
    // read; nothing for a body that Content-Length alone describes.
    std::optional<std::string> framingRefusal();
    void log(const std::string& message);
    bool reply(const std::string& text);

    cServices& services;
    cClientConnection& connection;
    const std::string& clientAddress;
    const st_SessionLimits& limits;
    eKind kind = eKind::get;
    std::string requestLine;
    st_BodyFraming framing;
    std::size_t length = 0;
    Clock::time_point until;
};

} // namespace telvina
