// The provider kind for the AlliancePhones service: before every raw command a form login fetches
// a session cookie, which the command carries in a Cookie header.
//
// Threads: sendHttpRequest and login run on session threads, several at once; sessionCookie is
// read and written under stateMutex (cProvider).
#pragma once

#include "cProvider.h"

#include <openssl/bio.h>

#include <string>

namespace telvina {

class cAlliancePhones : public cProvider {
public:
    cAlliancePhones(st_ProviderSettings settings, std::shared_ptr<LogWriter> log);

    using cProvider::sendHttpRequest;
    std::string sendHttpRequest(const std::string& command, int32_t* httpStatus) override;

    // Performs the form login and keeps the cookie the answer sets. Always true: a refused login
    // shows only in the answer to the command that follows.
    bool login();
    std::string getSessionCookie() const;

    // When line (one line of a response, with its line end) sets a cookie, puts the cookie's
    // name-value text into cookie and returns true.
    static bool cookieFromLine(const std::string& line, std::string& cookie);

private:
    std::string loginRequest();
    // Reads the whole response line by line; the cookie of the last Set-Cookie line, if any, and
    // the first digit of the status (0 without a status line).
    static bool readCookie(BIO* connection, std::string& cookie, int32_t& statusClass);

    std::string sessionCookie; // guarded by stateMutex
};

} // namespace telvina
