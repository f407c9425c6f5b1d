// The fields of a client's STLI hello ("STLI;Version=2;DeviceInformation=Standard"): what the
// hello asks for, and its reply, alone and in a session of hellos. The first byte picks whether
// the lines also go through a session (one input in four, and only a few lines, as a session
// costs far more than the fields); the rest, split at line feeds, are the hellos' fields.
#include "FuzzSupport.h"

#include "StliHello.h"

#include <strings.h>

using namespace telvina;

namespace {

using telvina::fuzz::fuzzCheck;

std::string_view withoutBlanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

bool sameWord(std::string_view text, const char* word) {
    return text.size() == std::strlen(word) && strncasecmp(text.data(), word, text.size()) == 0;
}

// The reference reading: the last "DeviceInformation=<word>" field after the hello word whose word
// is Off, Standard or Extended counts.
std::optional<bool> referenceAsked(std::string_view line) {
    std::optional<bool> asked;
    std::size_t semicolon = line.find(';');
    while (semicolon != std::string_view::npos) {
        const std::size_t next = line.find(';', semicolon + 1);
        const std::string_view field =
            line.substr(semicolon + 1, next == std::string_view::npos ? next : next - semicolon - 1);
        semicolon = next;
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos || !sameWord(withoutBlanks(field.substr(0, equals)), "DeviceInformation"))
            continue;
        const std::string_view value = withoutBlanks(field.substr(equals + 1));
        if (sameWord(value, "Off"))
            asked = false;
        else if (sameWord(value, "Standard") || sameWord(value, "Extended"))
            asked = true;
    }
    return asked;
}

void checkReply(const std::string& reply) {
    telvina::fuzz::checkWholeLines(reply, "a hello's reply");
    fuzzCheck(reply.find("\r\n") == reply.size() - 2, "a hello's reply is not one line");
}

} // namespace

TELVINA_FUZZ_TARGET(hello) {
    using namespace telvina::fuzz;
    if (size == 0) return;
    constexpr std::size_t sessionLines = 8;
    const bool throughSession = (data[0] & 3) == 1;
    std::size_t lines = 0;
    const std::string_view fields(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::optional<bool> asked;
    std::string session, expected;
    for (std::size_t start = 0; start <= fields.size();) {
        std::size_t end = fields.find('\n', start);
        if (end == std::string_view::npos) end = fields.size();
        std::string line = "STLI" + std::string(fields.substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::optional<bool> field = helloDeviceInformation(line);
        fuzzCheck(field == referenceAsked(line), "a hello's DeviceInformation read otherwise than its fields say");
        if (field) asked = field;
        const std::string reply = helloReply(asked);
        checkReply(reply);
        fuzzCheck((reply.find("DeviceInformation=Off") != std::string::npos) == (asked == false),
                  "a hello's reply tells another DeviceInformation than asked for");
        session += line + "\r\n";
        expected += reply;
        ++lines;
    }
    if (!throughSession || lines > sessionLines) return;
    cFuzzWorldLease lease;
    const std::string replies = lease.world.runSession(session, "127.0.0.1");
    checkWholeLines(replies, "a reply line");
    fuzzCheck(replies == expected, "a session's hello replies differ from the hellos' own");
    lease.world.checkObservedLines();
}
