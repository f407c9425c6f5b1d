// A phone definition together with what reaches the phone and its clients through it: the
// definition is read through its phone entry (with $serverUrl put in) and set up for extension
// 201 (with $number put into form fields); a client then monitors 201 and dials (every request
// composed in full; the phone has no address, so none is sent), and a phone's notification is
// delivered. The input is the definition, a zero byte, the notification's
// parameter text, a zero byte and the dialled number.
#include "FuzzLogSink.h"
#include "FuzzReusedFile.h"
#include "FuzzSupport.h"

#include <map>
#include <optional>

using namespace telvina;

namespace {

const std::string serverIpAddress = "192.0.2.1";

struct st_Parts {
    std::string definition;
    std::string notification;
    std::string number;
};

st_Parts partsOf(std::string_view input) {
    st_Parts parts;
    std::string* fields[] = {&parts.definition, &parts.notification, &parts.number};
    for (size_t field = 0; field < std::size(fields); ++field) {
        const size_t end = field + 1 < std::size(fields) ? input.find('\0') : std::string_view::npos;
        fields[field]->assign(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return parts;
}

// The definition as set-up reads it: through a phone entry without an address, so that every
// request to the phone is composed but fails before it connects.
std::optional<std::string> substitutedDefinition(const std::string& definition) {
    static telvina::fuzz::cReusedMemoryFile file;
    file.assign(definition);
    DefinitionCache cache;
    const std::string entry = "phone 201@ " + std::to_string(file.descriptor());
    const std::vector<std::string> fields = readAndSetPhone(entry, "/proc/self/fd/", cache);
    if (fields.size() != 4 || cache.count(fields[1]) != 1) return std::nullopt;
    return withServerUrl(*cache[fields[1]], serverIpAddress, "26535");
}

} // namespace

TELVINA_FUZZ_TARGET(phone_notification) {
    using namespace telvina::fuzz;
    const st_Parts parts = partsOf(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::optional<std::string> text = substitutedDefinition(parts.definition);
    fuzzCheck(text.has_value(), "the definition is not in the cache");
    // Every $serverUrl is replaced, and by this server's address alone.
    fuzzCheck(text->find("$serverUrl") == std::string::npos, "a $serverUrl is left in the definition");

    // What the registry logs is made in full, and none reaches a disk.
    static const std::shared_ptr<cProvider> provider = newSinkLoggingProvider();
    fuzzLogPath();
    static cPhoneRegistry::Builder builder(provider->logWriter());
    const cBuilderReset reset(builder);
    if (!builder.setPhone("201", "", *text, "", "", st_TlsClientSettings())) return;
    // A request would wait its whole response_timeout for a confirmation that never comes; a TLS
    // context only costs time before the connection fails (the protocol word is all it reads).
    cPhoneRegistry::st_PhoneSettings& phone = builder.phones.at("201");
    for (cPhoneRegistry::st_HttpRequestOptions* request : {&phone.makeCall, &phone.answerCall, &phone.clearConnection,
                                                           &phone.transferCall, &phone.holdCall, &phone.retrieveCall})
        request->responseTimeout = 0;
    const bool contactsPhone = phone.tls.protocol == "HTTP";
    cPhoneRegistry registry(builder.phones, provider->logWriter());

    // A client monitors 201 (its auto-configuration composed for the phone) and dials the number.
    std::string observed;
    const std::shared_ptr<cClientConnection> observer = newScriptedConnection("", &observed);
    std::string replies;
    if (contactsPhone) replies = registry.monitorStart("MonitorStart 201\r\n", observer.get(), "127.0.0.1");
    if (replies != "error_ind SUCCESS MonitorStart\r\n") registry.setSubscriber("201", observer.get());
    const std::string dialled = parts.number.substr(0, parts.number.find_first_of("\r\n"));
    if (contactsPhone) replies += registry.processSimpleRequest("MakeCall 201 " + dialled + "\r\n", observer.get());
    registry.parseAndSend(parts.notification, "127.0.0.1");
    registry.unsetSubscriber("201", observer.get());

    checkWholeLines(replies, "a reply line");
    checkWholeLines(observed, "an event line");
    // One event line at most, and it is about the phone the notification named.
    fuzzCheck(observed.find("\r\n") == observed.rfind("\r\n"), "one notification gave more than one event line");
    if (!observed.empty()) {
        const size_t first = observed.find(' ');
        fuzzCheck(first != std::string::npos && observed.compare(first, 5, " 201 ") == 0,
                  "an event line whose second word is not the extension");
    }
}
