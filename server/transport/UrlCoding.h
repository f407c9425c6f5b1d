// Percent-coding of URL parts and form fields (RFC 3986), for the bodies and queries sent to
// phones and providers and the notifications phones send back.
//
// Pure functions of their argument: any thread, no state.
#pragma once

#include <string>
#include <string_view>

namespace telvina {

// Every byte but the unreserved ones (ASCII letters, digits and "-._~") becomes '%' and two
// upper-case hex digits.
std::string urlEncode(std::string_view text);
// '+' becomes a blank, then every '%' with two hex digits (either case) after it becomes that byte;
// any other '%' stays as it is. A decoded zero byte stays in the result, for the caller to refuse.
std::string urlDecode(std::string_view text);

} // namespace telvina
