// DeviceInformation lines: after each Delivered, ConnectionCleared, Initiated and Originated line,
// a client that wants them gets "DeviceInformation <device> <n> (<kind>)", where n numbers the
// event lines of the device since the server started and kind names its definition file. A client
// that asked for event numbers gets "EventNumber <device> <n>" after every line of a phone.
#include "cPhoneRegistry.h"

#include "PhoneEvents.h"
#include "StliEvents.h"

#include <string_view>
#include <strings.h>

namespace telvina {

namespace {

constexpr stli::eEvent eventsWithInformation[] = {stli::eEvent::delivered, stli::eEvent::connectionCleared,
                                                  stli::eEvent::initiated, stli::eEvent::originated};
const std::string jsonSuffix = ".json";

// A byte that would split the kind into more words, end the line or close its parentheses.
bool breaksWord(unsigned char c) { return c <= ' ' || c == 0x7f || c == '(' || c == ')'; }

} // namespace

std::string deviceKindOf(const std::string& definitionPath) {
    const size_t slash = definitionPath.rfind('/');
    std::string kind = slash == std::string::npos ? definitionPath : definitionPath.substr(slash + 1);
    if (kind.size() >= jsonSuffix.size() &&
        strcasecmp(kind.c_str() + kind.size() - jsonSuffix.size(), jsonSuffix.c_str()) == 0)
        kind.resize(kind.size() - jsonSuffix.size());
    for (char& c : kind)
        if (breaksWord(static_cast<unsigned char>(c))) c = '_';
    return kind.empty() ? unknownDeviceKind : kind;
}

bool takesDeviceInformation(const std::string& line) {
    const std::string_view name = std::string_view(line).substr(0, line.find(' '));
    for (stli::eEvent event : eventsWithInformation)
        if (stli::layoutOf(event).name == name) return true;
    return false;
}

st_EventTexts eventTextsOf(const std::string& extension, const std::string& line,
                           const std::optional<cPhoneDirectory::st_EventCount>& count) {
    st_EventTexts texts;
    texts.plain = line + "\r\n";
    if (!count) return texts;
    const std::string number = std::to_string(count->number);
    const std::string numberLine = stli::eventLine(stli::eEvent::eventNumber, {{stli::eField::device, extension},
                                                                               {stli::eField::eventNumber, number}}) +
                                   "\r\n";
    texts.withEventNumber = texts.plain + numberLine;
    if (!takesDeviceInformation(line)) return texts;
    texts.withDeviceInformation =
        texts.plain +
        stli::eventLine(stli::eEvent::deviceInformation, {{stli::eField::device, extension},
                                                          {stli::eField::eventNumber, number},
                                                          {stli::eField::deviceKind, "(" + count->kind + ")"}}) +
        "\r\n";
    texts.withBoth = texts.withDeviceInformation + numberLine;
    return texts;
}

} // namespace telvina
