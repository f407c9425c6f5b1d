// Sending one request to a phone: the request composed from its template, the phone's login
// (Basic, or Digest once the phone asks for it), and the answer's status.
#include "cPhoneRegistry.h"

#include "HttpDigest.h"
#include "PhoneServices.h"
#include "UrlCoding.h"

#include <stdexcept>

namespace telvina {

namespace {

constexpr size_t maxResponseHeadBytes = 16 * 1024;

// The first twelve bytes of the response, or fewer when the phone ends or fails before them.
std::string readStatusBytes(BIO* web) {
    std::string bytes;
    char buffer[12];
    while (web != nullptr && bytes.size() < sizeof buffer) {
        const int n = BIO_read(web, buffer, static_cast<int>(sizeof buffer - bytes.size()));
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// head continued up to the blank line that ends the response's headers (or as far as the phone
// sends, within a limit): a challenge is in the headers.
std::string readRestOfHead(BIO* web, std::string head) {
    char byte = 0;
    while (web != nullptr && head.size() < maxResponseHeadBytes && !head.ends_with("\r\n\r\n") &&
           BIO_read(web, &byte, 1) == 1) {
        head += byte;
    }
    return head;
}

// Every placeholder in text replaced by value, which is not searched again.
void replaceEvery(std::string& text, std::string_view placeholder, const std::string& value) {
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

// Throws std::runtime_error when the resource of request lacks the placeholder of the value its
// command gives.
void requirePlaceholder(const std::string& target, const st_PhoneRequestWords& request) {
    if (!request.placeholder.empty() && target.find(request.placeholder) == std::string::npos)
        throw std::runtime_error("The " + std::string(request.definitionKey) + " resource holds no " +
                                 std::string(request.placeholder));
}

// The scheme an Authorization line uses, as the log names it.
std::string schemeOf(const std::string& authorization) {
    if (authorization.empty()) return "no";
    return authorization.starts_with("Authorization: Digest") ? "Digest" : "Basic";
}

} // namespace

bool cPhoneRegistry::exchange(const std::string& headers, const std::string& body, cHttpExchange& connection,
                              const std::string& host, std::string& head) {
    if (!connection.connect()) {
        connection.clear();
        log->write(eLogLevel::error, cHttpExchange::trimmedLog(connection.getLog()), host);
        return false;
    }
    // One write: a second small one would wait for the phone's delayed acknowledgement of the first.
    const bool written = connection.writeAll(headers + body);
    head = written ? readStatusBytes(connection.getWeb()) : "";
    if (statusCodeOf(head) == 401) head = readRestOfHead(connection.getWeb(), head);
    connection.clear();
    if (!written) log->write(eLogLevel::error, cHttpExchange::trimmedLog(connection.getLog()), host);
    return written;
}

bool cPhoneRegistry::sendMessageToPhone(const st_HttpRequestOptions& request, cHttpExchange& connection,
                                        const st_PhoneSettings& phone, const std::string& extension, ePhoneRequest kind,
                                        const st_RequestValues& values) {
    const std::optional<int> status = requestStatus(request, connection, phone, extension, kind, values);
    if (!status) return false;
    if (*status != 200) {
        const std::string answer = *status == 0 ? "without an HTTP status" : "HTTP " + std::to_string(*status);
        log->write("[WARNING] Response to message was not 200: phone " + extension + " answered " + answer + ".",
                   phone.ipAddress);
        return false;
    }
    return true;
}

std::string requestTarget(const std::string& resource, ePhoneRequest kind, const st_RequestValues& values,
                          const std::function<std::string(const std::string&)>& encode) {
    std::string target = resource;
    // Encoded, so that a number cannot change the path, the query or the request lines.
    if (kind == ePhoneRequest::makeCall) {
        requirePlaceholder(target, *wordsOf(kind));
        target.replace(target.find(destinationPlaceholder), destinationPlaceholder.size(), encode(values.destination));
        return target;
    }
    const st_PhoneRequestWords* service = serviceOf(kind);
    if (service == nullptr) return target;
    // The type's text comes from the definition and may hold the number's placeholder.
    replaceEvery(target, forwardingTypePlaceholder, values.forwardingType);
    requirePlaceholder(target, *service);
    replaceEvery(target, destinationPlaceholder, encode(values.destination));
    replaceEvery(target, digitsPlaceholder, encode(values.digits));
    return target;
}

std::optional<int> cPhoneRegistry::requestStatus(const st_HttpRequestOptions& request, cHttpExchange& connection,
                                                 const st_PhoneSettings& phone, const std::string& extension,
                                                 ePhoneRequest kind, const st_RequestValues& values) {
    std::string target =
        requestTarget(request.resource, kind, values, [](const std::string& text) { return urlEncode(text); });
    // Phones that take the password in the query (a "passcode") have "$password" in their resources.
    replaceEvery(target, "$password", urlEncode(phone.password));
    const std::string& host = phone.ipAddress;
    const std::string body = makeBody(request.body);
    auto send = [&](const std::string& login, std::string& head) {
        return exchange(makeHeaders(host, request.method, target, login, request.contentType, request.accept), body,
                        connection, host, head);
    };
    const std::string basic = setAuth(phone.username, phone.password);
    std::string login = logins.asksForDigest(extension) ? "" : basic;
    std::string head;
    if (!send(login, head)) return std::nullopt;
    if (statusCodeOf(head) == 401 && !phone.username.empty()) {
        const std::string retry = loginForChallenge(head, phone, extension, request.method, target, login);
        if (!retry.empty()) {
            login = retry;
            if (!send(login, head)) return std::nullopt;
        }
    }
    const int status = statusCodeOf(head);
    noteLogin(extension, phone, schemeOf(login), status);
    return status;
}

std::string cPhoneRegistry::loginForChallenge(const std::string& head, const st_PhoneSettings& phone,
                                              const std::string& extension, const std::string& method,
                                              const std::string& target, const std::string& sent) {
    if (std::optional<st_DigestChallenge> challenge = digestChallengeOf(head)) {
        logins.setAsksForDigest(extension, true);
        return digestAuthorization(*challenge, phone.username, phone.password, method, target, 1, newClientNonce());
    }
    // A phone that asked for Digest before and now wants Basic again.
    if (!sent.empty()) return "";
    logins.setAsksForDigest(extension, false);
    return setAuth(phone.username, phone.password);
}

void cPhoneRegistry::noteLogin(const std::string& extension, const st_PhoneSettings& phone, const std::string& scheme,
                               int status) {
    if (status == 401 || status == 403) {
        // One status for 401 and 403 alike, so that a phone that moves between them is not logged again.
        statuses.set(extension, phone.ipAddress, {ePhoneState::credentialsRefused, 0},
                     "refused the request with " + scheme + " login, HTTP " + std::to_string(status));
    } else if (status != 0) {
        statuses.setLoginTaken(extension, phone.ipAddress);
    }
}

} // namespace telvina
