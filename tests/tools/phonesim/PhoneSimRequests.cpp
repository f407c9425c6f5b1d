#include "PhoneSimRequests.h"

#include "TcpClient.h"

#include <cctype>

namespace telvina::test {

std::string exchange(int port, const std::string& raw, std::chrono::milliseconds wait) {
    TcpClient client;
    if (!client.connect(port) || !client.send(raw)) return "";
    return client.readUntilClosed(wait);
}

int httpGet(int port, const std::string& target, const std::string& headers) {
    return statusOf(exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n"));
}

std::string formEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

int statusOf(const std::string& response) {
    if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return 0;
    return std::stoi(response.substr(9, 3));
}

} // namespace telvina::test
