#include "HttpRequest.h"

#include "cHttpExchange.h"

#include <openssl/evp.h>

namespace telvina {

std::string makeHeaders(const std::string& host, const std::string& method, const std::string& resource,
                        const std::string& extraHeaders, const std::string& contentType, const std::string& accept) {
    std::string headers = method + " " + resource + " HTTP/1.1\r\nHost: " + cHttpExchange::uriHost(host) + "\r\n";
    if (!contentType.empty()) headers += "Content-Type: " + contentType + "\r\n";
    if (!accept.empty()) headers += "Accept: " + accept + "\r\n";
    return headers + "Connection: close\r\n" + extraHeaders;
}

std::string makeBody(const std::string& body) {
    if (body.empty()) return "\r\n";
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string setAuth(const std::string& username, const std::string& password) {
    if (username.empty()) return "";
    return "Authorization: Basic " + base64(username + ":" + password) + "\r\n";
}

std::string base64(const std::string& text) {
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    encoded.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return encoded;
}

} // namespace telvina
