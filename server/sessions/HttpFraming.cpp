/*
 * Judges from the bytes at hand how an HTTP request is framed. For a POST, requestStart feeds each
 * header line to takeFraming, which gathers what they say in one st_BodyFraming. It asks
 * bodyRefused only after the last header, since a later line can still make the lengths differ. No
 * state outlives a call.
 */
#include "HttpFraming.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace telvina {

namespace {

const std::string_view contentLengthHeader = "Content-Length";
const std::string_view transferEncodingHeader = "Transfer-Encoding";

// True when start could still become a line that begins with method: only part of it has come.
bool mayBecome(std::string_view start, std::string_view method) {
    return start.size() < method.size() && method.substr(0, start.size()) == start;
}

} // namespace

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string headerValue(std::string_view header, std::string_view name) {
    std::string_view value(header);
    value.remove_prefix(std::min(name.size(), value.size()));
    if (value.ends_with("\r\n")) value.remove_suffix(2);
    if (value.starts_with(':')) value.remove_prefix(1);
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::string();
    return std::string(value.substr(first, value.find_last_not_of(" \t") - first + 1));
}

std::optional<std::string> takeFraming(std::string_view header, st_BodyFraming& framing) {
    if (startsWithNoCase(header, transferEncodingHeader)) framing.transferEncoding = true;
    if (!startsWithNoCase(header, contentLengthHeader)) return std::nullopt;
    const std::string text = headerValue(header, contentLengthHeader);
    // Signed, so "-5" counts as a number; requestStart then treats it like a request without a
    // body.
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return text;
    // The same length given twice is accepted; 7 followed by 8 marks the lengths as different.
    if (framing.lengthGiven && value != framing.contentLength) framing.lengthsDiffer = true;
    framing.contentLength = value;
    framing.lengthGiven = true;
    return std::nullopt;
}

bool bodyRefused(const st_BodyFraming& framing) { return framing.transferEncoding || framing.lengthsDiffer; }

eRequestStart requestStart(std::string_view start, std::size_t maxPostBody) {
    const std::size_t firstEnd = start.find('\n');
    const bool get = start.starts_with("GET"), post = start.starts_with("POST");
    // No bytes at all or "PO" is incomplete; "PUT" is other, as it can no longer become GET or
    // POST.
    if (!get && !post)
        return firstEnd == std::string_view::npos && (mayBecome(start, "GET") || mayBecome(start, "POST"))
                   ? eRequestStart::incomplete
                   : eRequestStart::other;
    if (firstEnd == std::string_view::npos) return eRequestStart::incomplete;
    st_BodyFraming framing;
    std::size_t at = firstEnd + 1;
    for (;;) {
        const std::size_t end = start.find('\n', at);
        if (end == std::string_view::npos) return eRequestStart::incomplete;
        const std::string_view header = start.substr(at, end + 1 - at);
        at = end + 1;
        // The line holds at least its LF, so header[0] exists. By now at points past this line, to
        // the first byte of the body.
        if (header[0] == '\r' || header[0] == '\n') break;
        if (post) takeFraming(header, framing);
    }
    // Without a body, or with one that the session will not read, there is nothing more to wait
    // for once the headers have ended.
    if (get || bodyRefused(framing) || framing.contentLength <= 0 ||
        static_cast<unsigned long long>(framing.contentLength) > maxPostBody)
        return eRequestStart::whole;
    // Here at is no more than start.size(), so the subtraction cannot wrap. With a length of 7,
    // five body bytes are incomplete and seven are whole.
    return start.size() - at >= static_cast<std::size_t>(framing.contentLength) ? eRequestStart::whole
                                                                                : eRequestStart::incomplete;
}

} // namespace telvina
