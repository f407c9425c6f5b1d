#include "StliWords.h"

#include <array>
#include <cstddef>

namespace telvina {

namespace stli {

namespace {

constexpr std::array<std::string_view, 21> commandWords{"STLI",
                                                        "BYE",
                                                        "MonitorStart",
                                                        "MakeCall",
                                                        "AnswerCall",
                                                        "ClearConnection",
                                                        "MonitorStop",
                                                        "TransferCall",
                                                        "HoldCall",
                                                        "RetrieveCall",
                                                        "MonitorResume",
                                                        "SnapshotDevice",
                                                        "ConsultationCall",
                                                        "AlternateCall",
                                                        "ReconnectCall",
                                                        "ConferenceCall",
                                                        "SingleStepTransfer",
                                                        "DeflectCall",
                                                        "SetDoNotDisturb",
                                                        "SetForwarding",
                                                        "GenerateDigits"};

constexpr std::array<std::string_view, 18> replyCodeWords{"SUCCESS",
                                                          "ERROR",
                                                          "NODEVICE",
                                                          "NOMULTIPLEINSTANCE",
                                                          "NOMONITOR",
                                                          "UNAVAILABLEREQUEST",
                                                          "PENDINGREQUEST",
                                                          "NOCONNECTION",
                                                          "NOCALL",
                                                          "LINKOUTOFSERVICE",
                                                          "INVALPARAM",
                                                          "INVALNUMPARAM",
                                                          "INVALIDFORWARDINGFEATURE",
                                                          "INVALIDDEVICEFEATURE",
                                                          "INVALIDAGENTSTATE",
                                                          "INVALCMD",
                                                          "ALREADYINUSE",
                                                          "NOTALLOWED"};
static_assert(replyCodeWords.size() == static_cast<std::size_t>(eReplyCode::notAllowed) + 1);
static_assert(commandWords.size() == commandCount);

} // namespace

std::string_view commandWord(eCommand command) { return commandWords[static_cast<std::size_t>(command)]; }

std::string_view replyCodeWord(eReplyCode code) { return replyCodeWords[static_cast<std::size_t>(code)]; }

std::optional<eReplyCode> findReplyCode(std::string_view word) {
    for (std::size_t i = 0; i < replyCodeWords.size(); ++i)
        if (replyCodeWords[i] == word) return static_cast<eReplyCode>(i);
    return std::nullopt;
}

std::string replyText(std::string_view code, std::string_view command) {
    std::string line;
    line.reserve(replyWord.size() + code.size() + command.size() + 2 + lineEnd.size());
    line.append(replyWord).append(1, ' ').append(code).append(1, ' ').append(command);
    return line;
}

std::string replyLine(std::string_view code, std::string_view command) {
    return replyText(code, command).append(lineEnd);
}

std::string replyLine(eReplyCode code, std::string_view command) { return replyLine(replyCodeWord(code), command); }

std::string replyLine(eReplyCode code, eCommand command) { return replyLine(code, commandWord(command)); }

std::string_view replyCodeOf(std::string_view reply) {
    const std::size_t start = reply.find(' ');
    if (start == std::string_view::npos) return {};
    const std::size_t end = reply.find_first_of(" \r\n", start + 1);
    return reply.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
}

} // namespace stli

} // namespace telvina
