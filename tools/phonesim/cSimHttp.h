// HTTP/1.1 pieces the simulator needs on both sides: reading one request from a socket, building a
// response, form and URL coding, and Basic authorisation. Every connection carries one exchange.
//
// Threads: stateless functions, called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvina {

struct st_HttpRequest {
    std::string method;
    std::string target;                                       // as received: path and query
    std::string path;                                         // target before the first '?'
    std::string query;                                        // target after the first '?', empty without one
    std::vector<std::pair<std::string, std::string>> headers; // names as received
    std::string body;

    // Value of the first header with this name (compared without letter case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

enum class eReadResult {
    complete,  // a whole request was read
    closed,    // the peer closed or went silent before sending a whole request
    malformed, // the bytes are no HTTP request
    tooLarge,  // head or body beyond the limits below
};

constexpr size_t maxHeadBytes = 16 * 1024;
constexpr size_t maxBodyBytes = 64 * 1024;

// Reads one request from fd, whose receive time-out bounds every wait; a peer still sending at
// deadline counts as gone.
eReadResult readRequest(int fd, st_HttpRequest& request, std::chrono::steady_clock::time_point deadline);

// Writes every byte to fd; false when the peer is gone or the send time-out passed.
bool writeAll(int fd, std::string_view bytes);

// A complete response with a short text body and "Connection: close"; extraHeaders are whole
// header lines, each ending in CR LF.
std::string makeResponse(int status, std::string_view extraHeaders = "");

// Pairs of a form text ("a=1&b=2"), decoded, in their order; a pair without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text);
// Value of the first pair named key, or nothing.
std::optional<std::string> formValue(const std::vector<std::pair<std::string, std::string>>& form,
                                     std::string_view key);

// True when the Authorization header carries Basic credentials equal to user and password.
bool hasBasicAuth(const st_HttpRequest& request, std::string_view user, std::string_view password);

} // namespace telvina
