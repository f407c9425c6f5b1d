// The words of STLI requests and replies, as the server and the plug-in both speak them. A request
// is a command word, maybe followed by arguments; a reply is "error_ind", a reply code and the
// command word answered, each line ending in CR LF.
//
// Constant data and pure functions: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace telvina {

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
inline constexpr std::size_t commandCount = static_cast<std::size_t>(eCommand::generateDigits) + 1;
std::string_view commandWord(eCommand command);

// True for the requests that act on a device's calls or features through its phone; false for
// those that begin or end the session or the monitoring of a device.
constexpr bool isCallControl(eCommand command) {
    switch (command) {
        case eCommand::hello:
        case eCommand::bye:
        case eCommand::monitorStart:
        case eCommand::monitorStop:
        case eCommand::monitorResume:
        case eCommand::snapshotDevice:
            return false;
        case eCommand::makeCall:
        case eCommand::answerCall:
        case eCommand::clearConnection:
        case eCommand::transferCall:
        case eCommand::holdCall:
        case eCommand::retrieveCall:
        case eCommand::consultationCall:
        case eCommand::alternateCall:
        case eCommand::reconnectCall:
        case eCommand::conferenceCall:
        case eCommand::singleStepTransfer:
        case eCommand::deflectCall:
        case eCommand::setDoNotDisturb:
        case eCommand::setForwarding:
        case eCommand::generateDigits:
            return true;
    }
    return false;
}

// The call-control commands, in command order.
constexpr std::size_t callControlCount() {
    std::size_t count = 0;
    for (std::size_t i = 0; i < commandCount; ++i)
        if (isCallControl(static_cast<eCommand>(i))) ++count;
    return count;
}
constexpr std::array<eCommand, callControlCount()> callControlCommands() {
    std::array<eCommand, callControlCount()> commands{};
    std::size_t next = 0;
    for (std::size_t i = 0; i < commandCount; ++i)
        if (isCallControl(static_cast<eCommand>(i))) commands[next++] = static_cast<eCommand>(i);
    return commands;
}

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

// "error_ind CODE COMMAND", without and with CR LF. The command is the word answered: a command
// word, or the client's own word where the server does not know it.
std::string replyText(std::string_view code, std::string_view command);
std::string replyLine(std::string_view code, std::string_view command);
std::string replyLine(eReplyCode code, std::string_view command);
std::string replyLine(eReplyCode code, eCommand command);
// The code word of a reply line, up to the next blank or line end; empty for a line of one word.
std::string_view replyCodeOf(std::string_view reply);

} // namespace stli

} // namespace telvina
