// Raw HTTP exchanges with the desk-phone simulator and the pieces its tests build requests from.
#pragma once

#include <chrono>
#include <string>

namespace telvina::test {

// Sends raw bytes to 127.0.0.1:port and returns everything received until the peer closes.
std::string exchange(int port, const std::string& raw, std::chrono::milliseconds wait = std::chrono::seconds(5));
// A GET of target with extra header lines (each ending in CR LF); the status code of the answer,
// 0 when none came.
int httpGet(int port, const std::string& target, const std::string& headers = "");
// Percent-encoding of everything except letters, digits and "-._~".
std::string formEncode(const std::string& text);
// The status code of a raw response, 0 when it has none.
int statusOf(const std::string& response);

} // namespace telvina::test
