#include "StliHello.h"

#include "DeviceInformationMode.h"
#include "StliWords.h"

#include <strings.h>

namespace telvina {

namespace {

constexpr std::string_view deviceInformationKey = "DeviceInformation";
constexpr std::string_view eventNumbersKey = "EventNumbers";

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// What the last "key=value" field of a hello with this key asks for, read by valueOf; nothing
// when no such field has a value that valueOf knows. The first field is the hello word itself.
template <typename ValueOf>
std::optional<bool> helloField(std::string_view line, std::string_view key, ValueOf valueOf) {
    std::optional<bool> asked;
    for (std::size_t separator = line.find(';'); separator != std::string_view::npos;) {
        const std::size_t next = line.find(';', separator + 1);
        const std::size_t end = next == std::string_view::npos ? line.size() : next;
        const std::string_view field = line.substr(separator + 1, end - separator - 1);
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos && equalNoCase(trimmed(field.substr(0, equals)), key))
            if (std::optional<bool> value = valueOf(trimmed(field.substr(equals + 1)))) asked = value;
        separator = next;
    }
    return asked;
}

std::optional<bool> onOrOff(std::string_view word) {
    if (equalNoCase(word, "On")) return true;
    if (equalNoCase(word, "Off")) return false;
    return std::nullopt;
}

} // namespace

std::optional<bool> helloDeviceInformation(std::string_view line) {
    return helloField(line, deviceInformationKey, deviceInformationFromWord);
}

std::optional<bool> helloEventNumbers(std::string_view line) { return helloField(line, eventNumbersKey, onOrOff); }

std::string helloReply(std::optional<bool> askedFor, std::optional<std::string_view> epoch) {
    // The reply names the protocol and the mode where other replies name the command answered.
    const std::string answered =
        std::string(stli::commandWord(stli::eCommand::hello)) + ";Version=1;DeviceInformation=";
    const std::string_view success = stli::replyCodeWord(stli::eReplyCode::success);
    static const std::string off = stli::replyLine(success, answered + "Off");
    static const std::string standard = stli::replyLine(success, answered + "Standard");
    if (!epoch) return askedFor == false ? off : standard;
    return stli::replyLine(success, answered + (askedFor == false ? "Off" : "Standard") + ";" +
                                        std::string(eventNumbersKey) + "=" + std::string(*epoch));
}

} // namespace telvina
