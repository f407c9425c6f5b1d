/*
 * Translates STLI reply words, system errors and resolver results into the plug-in's numbers, and
 * numbers into messages. Everything but the resolver mapping comes from one constant table, which
 * two compile-time checks keep unambiguous and complete. The lookups scan the table row by row,
 * while messages are read from a map built from it at load. Each translation has a fallback number
 * for input it does not know.
 */
#include "SErrors.h"

#include "Sockets.h"

#include <cerrno>
#include <iterator>

namespace telvina {

namespace {

using stli::eReplyCode;

// Each number, reply code and system error has one row, and every reply code has its row.
constexpr st_ErrorRow kRows[] = {
    {0, "0", eReplyCode::success, 0},
    {kErrRefused, nullptr, std::nullopt, kNoSystemError},
    {kErrNotImplemented, "Not implemented", std::nullopt, kNoSystemError},
    {kErrDuplicatePlugIn, nullptr, std::nullopt, kNoSystemError},
    {kErrWrongParameter, "Wrong parameter", std::nullopt, EINVAL},
    {kErrUnknown, "Unknown error", std::nullopt, kNoSystemError},
    {kErrUnknownCondition, nullptr, std::nullopt, kNoSystemError},
    {kErrWrongScriptName, "Wrong script name", std::nullopt, kNoSystemError},
    {kErrWrongEventName, "Wrong event name", std::nullopt, kNoSystemError},
    {kErrRawPatternsUnavailable, "Raw-event patterns are not available in this build of the plug-in", std::nullopt,
     kNoSystemError},
    {2430, "STLI: Already monitored", eReplyCode::alreadyInUse, kNoSystemError},
    {2431, "STLI: No device", eReplyCode::noDevice, kNoSystemError},
    {2432, "STLI: No monitor", eReplyCode::noMonitor, kNoSystemError},
    {2433, "STLI: Unavailable request", eReplyCode::unavailableRequest, kNoSystemError},
    {2434, "STLI: Pending request", eReplyCode::pendingRequest, kNoSystemError},
    {2435, "STLI: No connection", eReplyCode::noConnection, kNoSystemError},
    {2436, "STLI: No call", eReplyCode::noCall, kNoSystemError},
    {kErrLinkOutOfService, "STLI: Link out of service", eReplyCode::linkOutOfService, kNoSystemError},
    {2438, "STLI: Invalid parameter", eReplyCode::invalidParameter, kNoSystemError},
    {2439, "STLI: Invalid number of parameters", eReplyCode::invalidNumberOfParameters, kNoSystemError},
    {2440, "STLI: Invalid forwarding feature", eReplyCode::invalidForwardingFeature, kNoSystemError},
    {2441, "STLI: Invalid device feature", eReplyCode::invalidDeviceFeature, kNoSystemError},
    {2442, "STLI: Invalid agent state", eReplyCode::invalidAgentState, kNoSystemError},
    {2443, "STLI: Invalid command", eReplyCode::invalidCommand, kNoSystemError},
    {kErrNoMultipleInstance, "STLI: No multiple instance", eReplyCode::noMultipleInstance, kNoSystemError},
    {kErrSTLIUnknown, "STLI: Unknown error", eReplyCode::error, kNoSystemError},
    {kErrNotAllowed, "Not allowed by the server", eReplyCode::notAllowed, kNoSystemError},
    {kErrMiddleware, "Middleware Error", std::nullopt, kNoSystemError},
    {kErrTls, "TLS: handshake failed", std::nullopt, kNoSystemError},
    {kErrTlsUnavailable, "TLS is not available in this build of the plug-in", std::nullopt, kNoSystemError},
    {kErrUnknownHost, "Unknown host", std::nullopt, kNoSystemError},
    {kErrLookupFailed, "Host name lookup failed", std::nullopt, kNoSystemError},
    {kErrNotConnected, "Socket is not connected", std::nullopt, ENOTCONN},
    {kErrTimeOut, "Time out", std::nullopt, ETIMEDOUT},
    {kErrWaitFailed, nullptr, std::nullopt, kNoSystemError},
    // System errors that have a number but no message.
    {-3200, nullptr, std::nullopt, EPERM},
    {-43, nullptr, std::nullopt, ENOENT},
    {-3203, nullptr, std::nullopt, EINTR},
    {-3208, nullptr, std::nullopt, EBADF},
    {-3234, nullptr, std::nullopt, EDEADLK},
    {-620, nullptr, std::nullopt, ENOMEM},
    {-3215, nullptr, std::nullopt, EBUSY},
    {-3210, nullptr, std::nullopt, EAGAIN},
    {-3237, nullptr, std::nullopt, ENOTSOCK},
    {-3241, nullptr, std::nullopt, ENOPROTOOPT},
};

// Compares every pair of rows at compile time. Rows without a reply code or system error are
// exempt from that part of the check, since many rows share the empty value. Because of this the
// order of rows does not affect which number a lookup gives. Two errno names with the same value
// on a platform cannot both have a row.
constexpr bool eachOnce() {
    for (std::size_t i = 0; i < std::size(kRows); ++i)
        for (std::size_t j = i + 1; j < std::size(kRows); ++j)
            if (kRows[i].number == kRows[j].number ||
                (kRows[i].replyCode && kRows[i].replyCode == kRows[j].replyCode) ||
                (kRows[i].systemError != kNoSystemError && kRows[i].systemError == kRows[j].systemError))
                return false;
    return true;
}
static_assert(eachOnce(), "a number, reply code or system error with two rows");

// Counts the rows that carry a reply code and compares this with the value of notAllowed plus one.
// It relies on the codes running from 0 without gaps and on notAllowed being the last; a code
// added after it would escape the check. With 18 such rows, notAllowed has to be 17. Since
// eachOnce rules out repeats, an equal count means that no code is left out.
constexpr bool everyReplyCode() {
    std::size_t codes = 0;
    for (const st_ErrorRow& row : kRows) codes += row.replyCode ? 1 : 0;
    return codes == static_cast<std::size_t>(eReplyCode::notAllowed) + 1;
}
static_assert(everyReplyCode(), "a reply code without its number");

std::map<int, std::string> messagesOf() {
    std::map<int, std::string> messages;
    // Rows with a null message are left out, as a std::string cannot be made from null; their
    // numbers then read as unknown in ErrorMessage.
    for (const st_ErrorRow& row : kRows)
        if (row.message) messages.emplace(row.number, row.message);
    return messages;
}

} // namespace

// Filled during dynamic initialisation, so static initialisers in other source files cannot count
// on it being ready.
const std::map<int, std::string> gErrorStrings = messagesOf();

// The reference stays valid while the program runs, as it points into the constant map or to the
// static fallback.
const std::string& ErrorMessage(int number) {
    static const std::string unknown = "Uknown error";
    const auto found = gErrorStrings.find(number);
    return found == gErrorStrings.end() ? unknown : found->second;
}

int ReplyCodeError(std::string_view word) {
    const std::optional<stli::eReplyCode> code = stli::findReplyCode(word);
    // Without this test an empty code would equal the first row that has no reply code, and an
    // unknown word would return kErrRefused.
    if (code)
        for (const st_ErrorRow& row : kRows)
            if (row.replyCode == code) return row.number;
    return kErrSTLIUnknown;
}

int SystemError(int errorNumber) {
    // The first row turns 0 into 0. The kNoSystemError test keeps an argument of -1 from matching
    // a row that stands for no system error: it gives 2400, while ETIMEDOUT gives -3259.
    for (const st_ErrorRow& row : kRows)
        if (row.systemError != kNoSystemError && row.systemError == errorNumber) return row.number;
    return kErrUnknown;
}

int ResolverError(int resolverCode) {
    switch (platform::lookupOutcome(resolverCode)) {
        case platform::eLookup::found:
            return 0;
        case platform::eLookup::unknownHost:
            return kErrUnknownHost;
        case platform::eLookup::notAPort:
            return kErrWrongParameter;
        // Leaves the switch for the shared return below, which also serves any outcome without a
        // case.
        case platform::eLookup::failed:
            break;
    }
    return kErrLookupFailed;
}

} // namespace telvina
