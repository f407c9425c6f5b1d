/*
 * Hooks a form login into sendRawCommand: login posts the form over a connection of its own,
 * readCookie scans the answer, and the authorisation hook then sends the stored cookie. Sessions
 * share sessionCookie, so a later login replaces it for all of them. A login that yields no cookie
 * leaves the earlier one in place.
 */
#include "cAlliancePhones.h"

#include "Metrics.h"
#include "UrlCoding.h"
#include "cRawCommand.h"

#include <cctype>
#include <cerrno>
#include <memory>

namespace telvina {

namespace {

const char* const loginResource = "/core/user_settings/user_dashboard.php";
const std::string cookiePrefix = "Set-Cookie";
const std::string::size_type cookieStart = 12; // after "Set-Cookie: "

} // namespace

cAlliancePhones::cAlliancePhones(st_ProviderSettings settings, std::shared_ptr<LogWriter> log)
    : cProvider(std::move(settings), std::move(log)) {}

std::string cAlliancePhones::sendHttpRequest(const std::string& command, int32_t* httpStatus) {
    st_ProviderKindRules rules;
    rules.beforeRequest = [this] { login(); };
    // sendRawCommand calls this after beforeRequest, so it reads the cookie as the login left it.
    rules.authorisation = [this] { return "Cookie: " + getSessionCookie() + "\r\n"; };
    // Any 3xx answer to the command counts as refused credentials, instead of the default 4xx.
    rules.refusalClass = 3;
    rules.onRefusal = [this] { logCredentialsRefused(*this); };
    return sendRawCommand(*this, command, rules, httpStatus);
}

std::string cAlliancePhones::getSessionCookie() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return sessionCookie;
}

bool cAlliancePhones::cookieFromLine(const std::string& line, std::string& cookie) {
    if (line.compare(0, cookiePrefix.size(), cookiePrefix) != 0) return false;
    // substr throws when its start lies past the end; a bare "Set-Cookie" has 10 characters, so it
    // yields an empty value instead.
    const std::string value = line.size() > cookieStart ? line.substr(cookieStart) : std::string();
    // "Set-Cookie: id=7; Path=/" gives "id=7"; without a delimiter the whole value is taken.
    cookie = value.substr(0, value.find_first_of(";\r\n"));
    return true;
}

std::string cAlliancePhones::loginRequest() {
    const st_ProviderSettings current = settings();
    return makeHeaders(current.providerHostname, "POST", loginResource, "", "application/x-www-form-urlencoded",
                       "application/json") +
           makeBody("path=/app/api/index.php&username=" + urlEncode(current.providerUsername) +
                    "&password=" + urlEncode(current.providerPassword));
}

bool cAlliancePhones::readCookie(BIO* connection, std::string& cookie, int32_t& statusClass) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> buffer(BIO_new(BIO_f_buffer()), &BIO_free);
    if (!buffer) return false;
    BIO_push(buffer.get(), connection);
    bool found = false;
    bool first = true;
    constexpr std::size_t statusDigit = 9; // "HTTP/1.1 " then the status code
    char piece[1024];
    for (;;) {
        // Cleared so that an EINTR left by an earlier call cannot keep the loop going.
        errno = 0;
        const int length = BIO_gets(buffer.get(), piece, sizeof piece);
        if (length > 0) {
            const std::string line(piece, static_cast<std::size_t>(length));
            // In "HTTP/1.1 302 Found" index 9 holds the 3, so statusClass becomes 3.
            if (first && line.rfind("HTTP/", 0) == 0 && line.size() > statusDigit &&
                std::isdigit(static_cast<unsigned char>(line[statusDigit])))
                statusClass = line[statusDigit] - '0';
            first = false;
            // The call stands first so that it runs for every line; after "found ||" it would be
            // skipped once a cookie was seen.
            found = cookieFromLine(line, cookie) || found;
        } else if (!BIO_should_retry(buffer.get()) || errno != EINTR) {
            // Connections block, so a retry that is no interruption is the read time limit.
            break;
        }
    }
    // Unlinked before the buffer is freed, because login still closes the connection.
    BIO_pop(buffer.get());
    return found;
}

bool cAlliancePhones::login() {
    const std::string request = loginRequest();
    const std::unique_ptr<cHttpExchange> connection = makeConnection();
    std::string cookie;
    int32_t statusClass = 0;
    if (connection->connect() && connection->writeAll(request) &&
        readCookie(connection->getWeb(), cookie, statusClass)) {
        // Locked for the assignment alone, so no session waits here for another's network
        // exchange.
        std::lock_guard<std::mutex> lock(stateMutex);
        sessionCookie = cookie;
    }
    connection->clear();
    connection->safe_end();
    metrics().countProviderRequest(statusClass);
    return true;
}

} // namespace telvina
