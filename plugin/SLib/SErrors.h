// The plug-in's error numbers, in one table: every number an operation may return (0 is success),
// the message the host is shown for it, and the STLI reply code or system error it stands for.
// Numbers without a message read as "Uknown error".
//
// Constant data, filled at load and only read afterwards: any thread.
#pragma once

#include "StliWords.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace telvina {

// The plug-in's own numbers, by what raises them.
constexpr int kErrRefused = -1; // the connection was refused at once
constexpr int kErrNotImplemented = -4;
constexpr int kErrDuplicatePlugIn = -48; // the plug-in is installed twice
constexpr int kErrWrongParameter = -50;
constexpr int kErrUnknown = 2400;          // a system error without a number of its own
constexpr int kErrUnknownCondition = 2412; // a wait on, or signal of, a condition never added
constexpr int kErrWrongScriptName = 2420;
constexpr int kErrWrongEventName = 2421;
constexpr int kErrRawPatternsUnavailable = 2422; // a build without raw-event patterns (Windows)
constexpr int kErrLinkOutOfService = 2437;
constexpr int kErrNoMultipleInstance = 2445;
constexpr int kErrSTLIUnknown = 2446; // any reply code without a number of its own
constexpr int kErrNotAllowed = 2447;  // the server's rights for this client do not cover the request
constexpr int kErrMiddleware = 2450;
constexpr int kErrTls = 2460;            // a TLS handshake or certificate check failed
constexpr int kErrTlsUnavailable = 2461; // a build without TLS (Windows)
constexpr int kErrUnknownHost = 2470;    // the resolver knows no address for the name
constexpr int kErrLookupFailed = 2471;   // the resolver could not answer (temporary or system failure)
constexpr int kErrNotConnected = -3256;
constexpr int kErrTimeOut = -3259;
constexpr int kErrWaitFailed = -3260; // the wait for a connection to complete failed

// No system error: the row stands for none.
constexpr int kNoSystemError = -1;

struct st_ErrorRow {
    int number;
    const char* message;                       // null: none
    std::optional<stli::eReplyCode> replyCode; // the reply code that gives this number
    int systemError;                           // the errno value that gives it, or kNoSystemError
};

// Number to message, made from the table at load.
extern const std::map<int, std::string> gErrorStrings;

// The message of a number, "Uknown error" for a number without one.
const std::string& ErrorMessage(int number);
// The number of a reply code word (exactly, with case); 2446 for any other word.
int ReplyCodeError(std::string_view word);
// The number of a system error number; 0 stays 0, unlisted ones are 2400.
int SystemError(int errorNumber);
// The number of a resolver (getaddrinfo) result; 0 stays 0. The resolver's codes are small
// negative numbers on Linux and Winsock codes on Windows, which would read as other rows of the
// table: none is passed on as it is (platform::lookupOutcome reads them).
int ResolverError(int resolverCode);

} // namespace telvina
