/*
 * Holds the provider's settings and access token, makes connections from them and turns HTTP
 * responses into a status class and a text. getPostBody puts a buffering filter on the caller's
 * connection and lets readResponse take the status line, skip the headers and read the body. Only
 * a 2xx response yields its own body; other classes yield a fixed sentence, and a failure yields
 * -1 with an error text. The settings and the token share stateMutex and are handed out as copies,
 * so no network work runs under that lock.
 */
#include "cProvider.h"

#include "LogText.h"
#include "StliWords.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace telvina {

namespace {

// The fixed explanation that stands for the body of a response that is not 2xx.
const char* classText(int32_t statusClass) {
    switch (statusClass) {
        case 1:
            return "Provider was contacted and the process continues.";
        case 3:
            return "Provider was contacted but further action is required.";
        case 4:
            return "Provider was contacted but the request contains incorrect syntax or cannot be fulfilled.";
        case 5:
            return "Provider was contacted but failed to fulfill an apparently valid request.";
        default:
            return "The response from Provider did not match any criteria.";
    }
}

std::string withoutLineEnd(std::string line) {
    // Two rounds suffice for "\r\n", taken from the back as '\n' and then '\r'; further line ends
    // stay.
    for (int i = 0; i < 2 && !line.empty() && (line.back() == '\n' || line.back() == '\r'); ++i) line.pop_back();
    return line;
}

// One line from bio, at most 1023 bytes; empty at the end of the stream.
std::string readLine(BIO* bio) {
    char line[1024];
    int n = BIO_gets(bio, line, sizeof line);
    return n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
}

// Appends every byte up to the end of the stream. A read that merely timed out ends it too:
// connections of this server block, so their only retry without a time-out is an interruption.
void readToEnd(BIO* bio, std::string& body) {
    char piece[1024];
    for (;;) {
        // Cleared before each read, since a leftover EINTR from an earlier call would make a
        // finished stream look interrupted and the loop would go on.
        errno = 0;
        int n = BIO_read(bio, piece, sizeof piece);
        if (n > 0) {
            body.append(piece, static_cast<size_t>(n));
        } else if (!BIO_should_retry(bio) || errno != EINTR) {
            return;
        }
    }
}

} // namespace

st_ProviderSettings st_ProviderSettings::fromConfig(const Config& config) {
    st_ProviderSettings s;
    s.providerId = config.providerId;
    s.providerHostname = config.providerHostname;
    s.providerPort = config.providerPort;
    s.providerClientId = config.providerClientId;
    s.providerClientSecret = config.providerClientSecret;
    s.providerUsername = config.providerUsername;
    s.providerPassword = config.providerPassword;
    s.providerJwt = config.providerJwt;
    s.tls = config.providerTls;
    return s;
}

cProvider::cProvider(st_ProviderSettings s, std::shared_ptr<LogWriter> writer)
    : state(std::move(s)), log(std::move(writer)) {}

st_ProviderSettings cProvider::settings() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return state;
}

void cProvider::changeSettings(const std::function<void(st_ProviderSettings&)>& edit) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // edit runs with stateMutex held, so it must not call settings, getAccessToken or another
    // method here that locks it: the mutex is not recursive. In return, readers see either none or
    // all of its changes.
    edit(state);
}

std::string cProvider::getAccessToken() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return accessToken;
}

void cProvider::setAccessToken(std::string token) {
    std::lock_guard<std::mutex> lock(stateMutex);
    accessToken = std::move(token);
}

std::unique_ptr<cHttpExchange> cProvider::makeConnection() const {
    // One copy supplies host, port and TLS settings, so a concurrent changeSettings cannot mix old
    // and new values. The exchange is returned unconnected; the caller still has to call connect.
    st_ProviderSettings s = settings();
    return std::make_unique<cHttpExchange>(s.providerHostname, s.providerPort, s.tls);
}

void cProvider::updateLog(std::string message, std::string logAddress) { log->write(message, logAddress); }

void cProvider::updateLog(eLogLevel level, std::string message, std::string logAddress) {
    log->write(level, message, logAddress);
}

int32_t cProvider::getPostBody(BIO* connection, std::string& body, int32_t* status) {
    body.clear();
    // Zeroed here because readResponse writes the code only when it can parse one; 0 therefore
    // means that no code was read.
    if (status != nullptr) *status = 0;
    BIO* buffer = connection != nullptr ? BIO_new(BIO_f_buffer()) : nullptr;
    if (buffer == nullptr) {
        body = "Provider's address not valid.";
        updateLog("[ERROR] No connection to read a response from.", "-150");
        return -1;
    }
    // The filter provides the line reads that BIO_gets needs, whatever the connection's own BIO
    // supports.
    BIO_push(buffer, connection);
    int32_t statusClass = readResponse(buffer, body, status);
    // Detached first, so that freeing the filter leaves the connection to its owner. Bytes the
    // filter had read ahead are lost with it, so a second response cannot be read reliably from
    // the same connection.
    BIO_pop(buffer);
    BIO_free(buffer);
    return statusClass;
}

int32_t cProvider::readResponse(BIO* buffer, std::string& body, int32_t* status) {
    // An empty line can mean a time-out or a closed stream, and errno tells them apart below; a
    // stale EAGAIN would report a time-out that did not happen.
    errno = 0;
    std::string statusLine = readLine(buffer);
    if (statusLine.empty()) {
        // Logged by the caller with the response text, as for any other failed answer.
        body = errno == EAGAIN || errno == EWOULDBLOCK
                   ? "[ERROR] The provider did not answer within the time limit of " +
                         std::to_string(cHttpExchange::ioLimit()) + " seconds."
                   : "[ERROR] The provider closed the connection without an answer.";
        return -1;
    }
    updateLog(eLogLevel::info, loggableInput(withoutLineEnd(statusLine)), settings().providerHostname);

    size_t blank = statusLine.find(' ');
    // In "HTTP/1.1 404 Not Found" the blank is at 8, so the code starts at 9, status becomes 404
    // and the class 4. Without a blank the line's first character is taken. The start is at most
    // the line's length, so substr cannot throw and the subtraction below cannot wrap.
    const std::size_t codeStart = blank == std::string::npos ? 0 : blank + 1;
    std::string digit = statusLine.substr(codeStart, 1);
    if (status != nullptr) {
        const char* code = statusLine.data() + codeStart;
        std::from_chars(code, code + std::min<std::size_t>(3, statusLine.size() - codeStart), *status);
    }
    int32_t statusClass = 0;
    try {
        // Throws when the character is not a digit or the line ends after its blank; both end as
        // -1 with the fixed text.
        statusClass = std::stoi(digit);
    } catch (const std::exception& e) {
        body = "Provider's address not valid.";
        updateLog(eLogLevel::error, e.what(), "-150");
        return -1;
    }

    // The response's own Content-Length and Transfer-Encoding are not looked at; a response that
    // ends inside its headers keeps its class and gets what the class gives.
    bool headersEnded = false;
    // Header lines keep their line ends, so a blank line starts with '\r' or '\n', while an empty
    // string means that the stream ended or a read failed.
    for (std::string line = readLine(buffer); !line.empty(); line = readLine(buffer)) {
        if (line[0] == '\r' || line[0] == '\n') {
            headersEnded = true;
            break;
        }
    }
    if (statusClass != 2)
        body = classText(statusClass);
    else if (headersEnded)
        readToEnd(buffer, body);
    return statusClass;
}

std::string cProvider::pingProvider(const std::string& pingString) {
    std::string reply = sendHttpRequest(pingString);
    size_t found = reply.find(stli::replyCodeWord(stli::eReplyCode::success));
    // The success word counts only after the first character: a reply without it, or one starting
    // with it at position 0, gives "not ok".
    return found != std::string::npos && found > 0 ? "ok" : "not ok";
}

} // namespace telvina
