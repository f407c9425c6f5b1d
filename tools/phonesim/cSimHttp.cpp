/*
 * Reads one HTTP request from a socket, builds the response to it, and takes apart the form pairs
 * and Basic credentials a request carries. readRequest() gathers bytes until headEnd() finds the
 * blank line, has parseHead() fill the request, then reads on for the length contentLength()
 * gives. Parsing works on text already received, so only receiveSome() and writeAll() touch the
 * socket. The functions share no mutable state, and none of them closes the descriptor, which
 * stays with the caller.
 */
#include "cSimHttp.h"

#include "UrlCoding.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace telvina {

namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter because std::tolower is undefined for negative char values.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Appends what one recv returns; false when the peer closed, failed or a time limit passed.
bool receiveSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    char chunk[4096];
    // The deadline is tested between calls to recv, so it also ends a peer that keeps each wait
    // short by sending a few bytes at a time.
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            into.append(chunk, static_cast<size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
    return false;
}

// Position after the blank line that ends the head (CR LF CR LF, or bare LF LF), or npos.
size_t headEnd(const std::string& data) {
    size_t crlf = data.find("\r\n\r\n");
    size_t lf = data.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
    // Whichever blank line comes first ends the head, so an LF LF head whose body contains CR LF
    // CR LF is still cut at the right place.
    if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

bool parseRequestLine(std::string_view line, st_HttpRequest& request) {
    size_t first = line.find(' ');
    // "GET /a?b=1 HTTP/1.1" has its blanks at 3 and 10, which gives the target "/a?b=1", the path
    // "/a" and the query "b=1". An empty method, an empty target or a third blank is refused.
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || first == 0 || second == first + 1) return false;
    std::string_view version = line.substr(second + 1);
    if (version.substr(0, 5) != "HTTP/" || version.find(' ') != std::string_view::npos) return false;
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    size_t question = request.target.find('?');
    // Without a '?', question is npos and substr() takes the whole target as the path.
    request.path = request.target.substr(0, question);
    request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
    return true;
}

bool parseHead(std::string_view head, st_HttpRequest& request) {
    bool firstLine = true;
    while (!head.empty()) {
        size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        // The last line may lack an LF; end + 1 would then wrap round to 0 and the loop would read
        // the same line for ever.
        head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (firstLine) {
            if (!parseRequestLine(line, request)) return false;
            firstLine = false;
            continue;
        }
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    // An empty head never reaches the request line, so it fails here.
    return !firstLine;
}

// Body length from Content-Length; nothing when the header is not a plain number.
std::optional<size_t> contentLength(const st_HttpRequest& request) {
    auto value = request.header("Content-Length");
    if (!value) return size_t{0};
    size_t length = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    // from_chars stops at the first character that is no digit, so "12x" is caught by comparing
    // end; a sign or a number too large for size_t is caught by error.
    if (error != std::errc{} || end != value->data() + value->size() || value->empty()) return std::nullopt;
    return length;
}

// Collects six bits per character and emits a byte whenever eight are there: "YTpi" gives 'a'
// after two characters, ':' after three and 'b' after four. Padding may be left out, but nothing
// except '=' may follow it. Bits left over at the end are dropped.
std::optional<std::string> base64Decode(std::string_view text) {
    static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        size_t value = alphabet.find(c);
        if (value == std::string_view::npos || padding > 0) return std::nullopt;
        // Bits already emitted are never cleared; they shift out at the top, which is well defined
        // for unsigned, and the mask below ignores them.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    if (padding > 2) return std::nullopt;
    return out;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

} // namespace

std::optional<std::string> st_HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsNoCase(key, name)) return value;
    }
    return std::nullopt;
}

// Expects a fresh request, since parseHead() appends to its headers.
eReadResult readRequest(int fd, st_HttpRequest& request, std::chrono::steady_clock::time_point deadline) {
    std::string data;
    size_t bodyStart = std::string::npos;
    // The search starts from the beginning each time because the blank line may be split between
    // two chunks.
    while ((bodyStart = headEnd(data)) == std::string::npos) {
        // One chunk adds at most 4096 bytes, so data stops growing at 20480 bytes while no blank
        // line has come.
        if (data.size() > maxHeadBytes) return eReadResult::tooLarge;
        if (!receiveSome(fd, data, deadline)) return data.empty() ? eReadResult::closed : eReadResult::malformed;
    }
    // The chunk that passes the limit may also bring the blank line, which ends the loop before
    // its size test, so the head is measured again here.
    if (bodyStart > maxHeadBytes) return eReadResult::tooLarge;
    if (!parseHead(std::string_view(data).substr(0, bodyStart), request)) return eReadResult::malformed;
    auto length = contentLength(request);
    if (!length) return eReadResult::malformed;
    // The announced length is refused before any wait for the body.
    if (*length > maxBodyBytes) return eReadResult::tooLarge;
    while (data.size() - bodyStart < *length) {
        if (!receiveSome(fd, data, deadline)) return eReadResult::closed;
    }
    // Bytes after the announced length are dropped, as a connection carries one exchange.
    request.body = data.substr(bodyStart, *length);
    return eReadResult::complete;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE,
        // which would end the process. send may take only part of the bytes, hence the loop.
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

std::string makeResponse(int status, std::string_view extraHeaders) {
    std::string reason = reasonPhrase(status);
    std::string body = reason + "\n";
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    response += "Content-Type: text/plain\r\n";
    response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    response += "Connection: close\r\n";
    response += extraHeaders;
    response += "\r\n";
    return response + body;
}

// Splits before decoding, so an encoded '&' or '=' stays part of its name or value. Only the first
// '=' separates: "a=b=c&&d" gives a with "b=c" and d with an empty value, and the empty piece
// between the ampersands is skipped.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (pair.empty()) continue;
        size_t equals = pair.find('=');
        std::string_view value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
        pairs.emplace_back(urlDecode(pair.substr(0, equals)), urlDecode(value));
    }
    return pairs;
}

std::optional<std::string> formValue(const std::vector<std::pair<std::string, std::string>>& form,
                                     std::string_view key) {
    for (const auto& [name, value] : form) {
        if (name == key) return value;
    }
    return std::nullopt;
}

bool hasBasicAuth(const st_HttpRequest& request, std::string_view user, std::string_view password) {
    auto value = request.header("Authorization");
    if (!value || value->size() < 6 || !equalsNoCase(std::string_view(*value).substr(0, 6), "Basic ")) return false;
    auto decoded = base64Decode(trim(std::string_view(*value).substr(6)));
    if (!decoded) return false;
    std::string expected = std::string(user) + ":" + std::string(password);
    // Comparing the joined text avoids splitting the decoded one, so a password may contain
    // colons.
    return *decoded == expected;
}

} // namespace telvina
