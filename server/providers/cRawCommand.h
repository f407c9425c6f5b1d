// The sending procedure of a raw JSON command, shared by every provider kind, and the one-request
// exchange with the provider that the logins use as well.
//
// Threads: runs on the session thread of the client that sent the command (or the start-up ping,
// or a refresher); keeps no state of its own. The kind's hooks touch the provider's credentials
// under the provider's stateMutex.
#pragma once

#include "cProvider.h"

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>

namespace telvina {

// Reply lines of a raw command, without line end: "error_ind CODE RawCommand", and the side that
// failed where one is named.
namespace rawReply {
std::string success();
std::string error();         // the provider not reached, or its answer of a class other than 2
std::string serverError();   // "server": the line is no JSON
std::string providerError(); // "provider": the provider refused the login
std::string invalid();       // a field that is not a string
} // namespace rawReply

// The fields of one raw command; an absent field is empty.
struct st_RawCommand {
    std::string method;
    std::string resource;
    std::string contentType;
    std::string accept;
    std::string body;
};

enum class eRawParse { ok, notJson, badField };

// Reads a command line (a JSON object, comments allowed). On badField, error names the field and
// the fault without quoting any value: the command text never reaches the log.
eRawParse parseRawCommand(const std::string& line, st_RawCommand& command, std::string& error);

// What sets one provider kind apart when it sends a raw command.
struct st_ProviderKindRules {
    std::function<void()> beforeRequest;        // the kind's login, may be empty
    std::function<std::string()> authorisation; // complete header lines, or nothing
    int32_t refusalClass = 4;                   // status class that means "credentials refused"
    std::function<void()> onRefusal;            // what the kind does on that class
};

// The whole raw command: parse, check, log in, send, classify. Returns the reply line; httpStatus,
// when given, receives the provider's status to the command (0 when it was not sent or got none).
std::string sendRawCommand(cProvider& provider, const std::string& line, const st_ProviderKindRules& rules,
                           int32_t* httpStatus);

// Writes request over a fresh connection to the provider and reads the response with getPostBody.
// Returns the status class, or 0 when the connection could not be opened or written to; then
// connectionLog holds the connection's log (which names hosts and ports, never request text).
int32_t exchangeWithProvider(cProvider& provider, const std::string& request, std::string& response,
                             std::string& connectionLog, int32_t* status = nullptr);

// True when text is valid JSON (comments allowed); root then holds it.
bool parseJson(const std::string& text, Json::Value& root);

// Logs that the provider refused the configured credentials.
void logCredentialsRefused(cProvider& provider);

} // namespace telvina
