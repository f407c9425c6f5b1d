// The words of STLI requests and replies, as the server and the plug-in both speak them. A request
// is a command word, maybe followed by arguments; a reply is "error_ind", a reply code and the
// command word answered, each line ending in CR LF.
//
// Constant data and pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stli {

inline constexpr std::string_view lineEnd = "\r\n";
// The first word of every reply line.
inline constexpr std::string_view replyWord = "error_ind";

// Requests. The first seven are those the plug-in sends, in the order that numbers them.
enum class eCommand {
    hello,
    bye,
    monitorStart,
    makeCall,
    answerCall,
    clearConnection,
    monitorStop,
    transferCall,
    holdCall,
    retrieveCall,
    monitorResume,
    snapshotDevice,
    consultationCall,
    alternateCall,
    reconnectCall,
    conferenceCall,
    singleStepTransfer,
    deflectCall,
    setDoNotDisturb,
    setForwarding,
    generateDigits
};
std::string_view commandWord(eCommand command);

// The command word of a reply to a line the server does not know, and of a raw command's reply.
inline constexpr std::string_view unknownCommandWord = "UnknownCommand";
inline constexpr std::string_view rawCommandWord = "RawCommand";

// Reply codes. The server sends some of them; the others come from STLI servers of other makers.
enum class eReplyCode {
    success,
    error,
    noDevice,
    noMultipleInstance,
    noMonitor,
    unavailableRequest,
    pendingRequest,
    noConnection,
    noCall,
    linkOutOfService,
    invalidParameter,
    invalidNumberOfParameters,
    invalidForwardingFeature,
    invalidDeviceFeature,
    invalidAgentState,
    invalidCommand,
    alreadyInUse,
    notAllowed // this server's own: the client's rights do not cover the request
};
std::string_view replyCodeWord(eReplyCode code);
// The code a word names, compared exactly; nothing for any other word.
std::optional<eReplyCode> findReplyCode(std::string_view word);

// "error_ind CODE COMMAND" and CR LF.
std::string replyLine(std::string_view code, std::string_view command);
std::string replyLine(eReplyCode code, eCommand command);

} // namespace stli
