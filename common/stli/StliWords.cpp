#include "StliWords.h"

#include <array>
#include <cstddef>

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
static_assert(commandWords.size() == static_cast<std::size_t>(eCommand::generateDigits) + 1);

} // namespace

std::string_view commandWord(eCommand command) { return commandWords[static_cast<std::size_t>(command)]; }

std::string_view replyCodeWord(eReplyCode code) { return replyCodeWords[static_cast<std::size_t>(code)]; }

std::optional<eReplyCode> findReplyCode(std::string_view word) {
    for (std::size_t i = 0; i < replyCodeWords.size(); ++i)
        if (replyCodeWords[i] == word) return static_cast<eReplyCode>(i);
    return std::nullopt;
}

std::string replyLine(std::string_view code, std::string_view command) {
    std::string line;
    line.reserve(replyWord.size() + code.size() + command.size() + 2 + lineEnd.size());
    line.append(replyWord).append(1, ' ').append(code).append(1, ' ').append(command).append(lineEnd);
    return line;
}

std::string replyLine(eReplyCode code, eCommand command) {
    return replyLine(replyCodeWord(code), commandWord(command));
}

} // namespace stli
