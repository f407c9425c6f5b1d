// How a phone's HTTP request is framed as the session reads it: lines up to LF, the request line,
// the header lines up to one that begins with CR or LF, and a POST body of Content-Length bytes.
// The session reads requests by these rules, and the accept loops use them to tell, from the bytes
// that have arrived, whether the session would find the whole request there.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace telvina {

// What the headers of a POST say about the length of its body.
struct st_BodyFraming {
    long long contentLength = 0;
    bool lengthGiven = false;      // a Content-Length with a number
    bool lengthsDiffer = false;    // two Content-Length numbers that differ
    bool transferEncoding = false; // a Transfer-Encoding header, in any letter case
};

// True when text begins with prefix, letter case aside.
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// The value of a header line that begins with name: after the name and its colon, without the
// blanks around it and without the line end. Header names have no letter case, and the blank
// after the colon is optional, so "content-length:7" gives "7".
std::string headerValue(std::string_view header, std::string_view name);

// Adds what header says about the body to framing. A Content-Length whose value is no number
// changes nothing; its value text is returned, for the caller to name.
std::optional<std::string> takeFraming(std::string_view header, st_BodyFraming& framing);

// True when framing leaves the length of the body unsettled or coded in a way this server does not
// read (Transfer-Encoding, or Content-Length values that differ): such a body is not read.
bool bodyRefused(const st_BodyFraming& framing);

// What the first bytes of a connection hold, as far as the session would read them.
enum class eRequestStart {
    incomplete, // a phone's request (GET or POST) may begin so, but the session would read on
    whole,      // a phone's request of which the session reads nothing beyond these bytes
    other,      // the first line begins with neither GET nor POST: an STLI session
};

// How start looks to a session that reads POST bodies of at most maxPostBody bytes.
eRequestStart requestStart(std::string_view start, std::size_t maxPostBody);

} // namespace telvina
