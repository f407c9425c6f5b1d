// DeviceInformation lines: after each Delivered, ConnectionCleared, Initiated and Originated line,
// a client that wants them gets "DeviceInformation <device> <n> (<kind>)", where n numbers the
// event lines of the device since the server started and kind names its definition file.
#include "cPhone.h"

#include "StliEvents.h"

#include <strings.h>

namespace {

const char* const eventsWithInformation[] = {"Delivered", "ConnectionCleared", "Initiated", "Originated"};
const std::string jsonSuffix = ".json";

// A byte that would split the kind into more words, end the line or close its parentheses.
bool breaksWord(unsigned char c) { return c <= ' ' || c == 0x7f || c == '(' || c == ')'; }

}  // namespace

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

bool cPhone::takesDeviceInformation(const std::string& line) {
    const std::string event = line.substr(0, line.find(' '));
    for (const char* name : eventsWithInformation)
        if (event == name) return true;
    return false;
}

uint64_t cPhone::countEventLine(const std::string& extension) {
    auto found = eventLineCounts.find(extension);
    if (found == eventLineCounts.end()) return 0;
    return found->second.fetch_add(1, std::memory_order_relaxed) + 1;
}

cPhone::st_EventTexts cPhone::eventTexts(const std::string& extension, const std::string& line,
                                         uint64_t eventNumber) const {
    st_EventTexts texts;
    texts.plain = line + "\r\n";
    auto phone = phones.find(extension);
    if (phone == phones.end() || !takesDeviceInformation(line)) return texts;
    texts.withDeviceInformation =
        texts.plain +
        stli::eventLine(stli::eEvent::deviceInformation, {{stli::eField::device, extension},
                                                          {stli::eField::eventNumber, std::to_string(eventNumber)},
                                                          {stli::eField::deviceKind, "(" + phone->second.kind + ")"}}) +
        "\r\n";
    return texts;
}
