#include "StliHello.h"

#include "DeviceInformationMode.h"
#include "StliWords.h"

#include <strings.h>

namespace {

constexpr std::string_view deviceInformationKey = "DeviceInformation";

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// What one "key=value" field of a hello asks for; nothing for any other field.
std::optional<bool> fieldDeviceInformation(std::string_view field) {
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = trimmed(field.substr(0, equals));
    if (key.size() != deviceInformationKey.size() ||
        strncasecmp(key.data(), deviceInformationKey.data(), key.size()) != 0)
        return std::nullopt;
    return deviceInformationFromWord(trimmed(field.substr(equals + 1)));
}

} // namespace

std::optional<bool> helloDeviceInformation(std::string_view line) {
    std::optional<bool> asked;
    // The first field is the hello word itself.
    for (std::size_t separator = line.find(';'); separator != std::string_view::npos;) {
        const std::size_t next = line.find(';', separator + 1);
        const std::size_t end = next == std::string_view::npos ? line.size() : next;
        if (std::optional<bool> field = fieldDeviceInformation(line.substr(separator + 1, end - separator - 1)))
            asked = field;
        separator = next;
    }
    return asked;
}

std::string helloReply(std::optional<bool> askedFor) {
    // The reply names the protocol and the mode where other replies name the command answered.
    const std::string answered =
        std::string(stli::commandWord(stli::eCommand::hello)) + ";Version=1;DeviceInformation=";
    const std::string_view success = stli::replyCodeWord(stli::eReplyCode::success);
    static const std::string off = stli::replyLine(success, answered + "Off");
    static const std::string standard = stli::replyLine(success, answered + "Standard");
    return askedFor == false ? off : standard;
}
