// The text of an outgoing HTTP request and its Basic login, for the phones and the providers.
//
// Pure functions; any thread.
#pragma once

#include <string>

namespace telvina {

// The request line and headers: method, resource and HTTP/1.1; Host (host without port);
// Content-Type and Accept when given; "Connection: close"; then extraHeaders as they stand
// (whole header lines, or nothing).
std::string makeHeaders(const std::string& host, const std::string& method, const std::string& resource,
                        const std::string& extraHeaders, const std::string& contentType, const std::string& accept);

// The rest of the request after makeHeaders: Content-Length, the blank line and body, or only the
// blank line for an empty body.
std::string makeBody(const std::string& body);

// "Authorization: Basic ..." with its line end; empty when username is empty.
std::string setAuth(const std::string& username, const std::string& password);

// Standard Base64 with '=' padding, in one line.
std::string base64(const std::string& text);

} // namespace telvina
