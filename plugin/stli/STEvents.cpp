#include "STEvents.h"

#include <charconv>

#include "FMString.h"
#include "FMUtils.h"
#include "SErrors.h"
#include "STRawEvents.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace telvina {

const char* gEventNames[kEventKinds] = {
    "Disable",      "onIncomingCall", "onAnswerCall",   "onHangUp",    "onNotAnswerCall",      "onCalling",
    "onQueuedCall", "onDivertedCall", "onFailedCall",   "onRAW",       "onServerDisconnected", "onServerReconnected",
    "onConference", "onDeflect",      "onDoNotDisturb", "onForwarding"};

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr char kCR = '\r';

// The tail kept after an overlong line is dropped: only a CR that a CR LF may complete.
std::string crOnly(std::string_view tail) {
    return !tail.empty() && tail.back() == kCR ? std::string(1, kCR) : std::string();
}

void clearAllScripts(void* dispatch) { static_cast<STEventDispatch*>(dispatch)->removeEvent(SString(), kAllEvents); }

void serverDisconnected(const std::string& text, void* dispatch) {
    static_cast<STEventDispatch*>(dispatch)->serverEvent(kOnServerDisconnected, text);
}

void serverReconnected(const std::string& text, void* dispatch) {
    static_cast<STEventDispatch*>(dispatch)->serverEvent(kOnServerReconnected, text);
}

bool isServerEvent(int event) { return event == kOnServerDisconnected || event == kOnServerReconnected; }

} // namespace

int NewMessagesReader(const char* data, int length, void* dispatch) {
    if (dispatch && data && length > 0)
        static_cast<STEventDispatch*>(dispatch)->newMessages(std::string_view(data, static_cast<std::size_t>(length)));
    return 0;
}

int DisconnectReader(const char*, int, void* dispatch) {
    if (dispatch) static_cast<STEventDispatch*>(dispatch)->connectionLost();
    return 0;
}

int CreateScriptParam(fmx::Data& data, const std::string& device, const std::string& text) {
    try {
        const std::string parameter = device + kCR + text;
        fmx::Text value;
        value.AssignWithLength(parameter.data(), static_cast<fmx::uint32>(parameter.size()), fmx::kEncodingNative);
        data.SetAsText(value, fmx::Locale(fmx::Locale::kSystem), fmx::Data::kDTText);
        return 0;
    } catch (const fmx::Exception& failure) {
        return failure.code();
    }
}

void STEventDispatch::attach() {
    STRawEvents::pluginRawEvents();
    phone.setEventHooks(
        {NewMessagesReader, DisconnectReader, clearAllScripts, serverDisconnected, serverReconnected, this});
}

void STEventDispatch::newMessages(std::string_view chunk) {
    std::vector<std::string> lines;
    {
        SMutexLocker hold(mutex);
        lines = completeLines(chunk);
    }
    for (const std::string& line : lines) {
        // The host is ending the session and waits for this thread: the rest of the chunk can go.
        if (phone.sessionEnding()) return;
        if (line.empty()) continue;
        // One line the host cannot take (a host object failing) must not end the receive thread.
        try {
            SMutexLocker hold(mutex);
            handleLine(line);
        } catch (...) {
        }
    }
}

void STEventDispatch::connectionLost() {
    SMutexLocker hold(mutex);
    pendingLine.clear();
    discardingLine = false;
}

void STEventDispatch::serverEvent(int kind, const std::string& text) {
    SMutexLocker hold(mutex);
    for (const auto& [device, scripts] : eventScripts)
        if (scripts.count(kind) != 0) callEvent(device, kind, text);
}

// Joins the chunk to the unfinished line before it and takes out every complete line.
// The unfinished line grows in place and is searched only where a line end can be new, so a long
// line that arrives in many small chunks costs no more than its length.
std::vector<std::string> STEventDispatch::completeLines(std::string_view chunk) {
    // The unfinished line holds no line end; one may begin at its last byte.
    std::size_t from = pendingLine.empty() ? 0 : pendingLine.size() - 1;
    pendingLine.append(chunk);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = pendingLine.find(kLineEnd, from)) != std::string::npos;
         start = from = end + kLineEnd.size()) {
        if (discardingLine)
            discardingLine = false; // the end of the dropped line
        else
            lines.push_back(pendingLine.substr(start, end - start));
    }
    if (!discardingLine && pendingLine.size() - start > kMaxPendingLine) discardingLine = true;
    if (discardingLine)
        pendingLine = crOnly(std::string_view(pendingLine).substr(start));
    else
        pendingLine.erase(0, start);
    return lines;
}

void STEventDispatch::handleLine(const std::string& line) {
    STRawEvents::pluginRawEvents().scheduleScriptsForMessage(line, [this] { return phone.sessionEnding(); });
    const stli::cEventLine event(line);
    if (!event.layout()) return; // replies and unknown words
    switch (event.layout()->event) {
        case stli::eEvent::initiated:
            msgInitiated(event);
            break;
        case stli::eEvent::established:
            msgEstablished(event);
            break;
        case stli::eEvent::delivered:
            msgDelivered(event);
            break;
        case stli::eEvent::connectionCleared:
            msgConnCleared(event);
            break;
        case stli::eEvent::queued:
            fireWithWholeLine(event, kOnQueuedCall);
            break;
        case stli::eEvent::diverted:
            msgDiverted(event);
            break;
        case stli::eEvent::failed:
            fireWithWholeLine(event, kOnFailedCall);
            break;
        case stli::eEvent::eventNumber:
            msgEventNumber(event);
            break;
        case stli::eEvent::snapshot:
            msgSnapshot(event);
            break;
        case stli::eEvent::conferenced:
            fireWithFields(event, kOnConference, {stli::eField::conferencingDevice, stli::eField::parties});
            break;
        case stli::eEvent::doNotDisturb:
            fireWithFields(event, kOnDoNotDisturb, {stli::eField::featureState});
            break;
        case stli::eEvent::forwarding:
            fireWithFields(event, kOnForwarding, {stli::eField::forwardingType, stli::eField::newDestination});
            break;
        default:
            break; // transfers, holds, raw events and device information fire no call event
    }
}

void STEventDispatch::msgDelivered(const stli::cEventLine& event) {
    using stli::eField;
    const auto device = event.field(eField::device), calling = event.field(eField::callingDevice);
    const auto alerting = event.field(eField::alertingDevice);
    if (!alerting) return;
    if (*calling != *device) {
        // Offered to the alerting device.
        std::string text = std::string(*calling) + kCR + std::string(*device);
        if (!alerting->empty()) text += kCR + std::string(*alerting);
        phone.monitoredDevices().setState(std::string(*alerting), kStateOffered);
        callEvent(std::string(*alerting), kOnIncomingCall, text);
    } else {
        // The calling party is the monitored extension itself: its own outgoing call.
        phone.monitoredDevices().setState(std::string(*calling), kStateOffered);
        callEvent(std::string(*calling), kOnCalling, std::string(*alerting) + kCR + std::string(*device));
    }
}

void STEventDispatch::msgEstablished(const stli::cEventLine& event) {
    using stli::eField;
    const auto called = event.field(eField::calledDevice);
    if (!called) return;
    const std::string answering(*event.field(eField::answeringDevice));
    if (!phone.monitoredDevices().hasState(answering, kStateOffered)) return;
    const std::string_view calling = *event.field(eField::callingDevice);
    const std::string_view otherParty = calling == answering ? *called : calling;
    std::string text = std::string(otherParty) + kCR + std::string(*event.field(eField::device));
    if (!called->empty()) text += kCR + std::string(*called);
    phone.monitoredDevices().setState(answering, kStateConnected);
    callEvent(answering, kOnAnswerCall, text);
}

void STEventDispatch::msgConnCleared(const stli::cEventLine& event) {
    const auto releasing = event.field(stli::eField::releasingDevice);
    if (!releasing) return;
    phone.monitoredDevices().setState(std::string(*releasing), kStateIdle);
    callEvent(std::string(*releasing), kOnHangUp, std::string());
}

void STEventDispatch::msgEventNumber(const stli::cEventLine& event) {
    const auto device = event.field(stli::eField::device), number = event.field(stli::eField::eventNumber);
    uint64_t value = 0;
    if (!device || !number || std::from_chars(number->data(), number->data() + number->size(), value).ec != std::errc())
        return;
    phone.monitoredDevices().setLastNumber(std::string(*device), value);
}

// A call that the plug-in saw no Delivered line for (the device is idle to it) runs the scripts
// that its Delivered and Established lines would have run.
void STEventDispatch::msgSnapshot(const stli::cEventLine& event) {
    using stli::eField;
    const auto device = event.field(eField::device), state = event.field(eField::callState);
    const auto local = event.field(eField::localDevice), remote = event.field(eField::remoteDevice);
    if (!device || !state || !local || !remote) return;
    const std::string name(*device);
    if (!phone.monitoredDevices().hasState(name, kStateIdle)) return;
    const std::string incoming = std::string(*remote) + kCR + name + kCR + std::string(*local);
    if (*state == "dialling") {
        phone.monitoredDevices().setState(name, kStateOffered);
        callEvent(name, kOnCalling, std::string(*remote) + kCR + name);
    } else if (*state == "ringing") {
        phone.monitoredDevices().setState(name, kStateOffered);
        callEvent(name, kOnIncomingCall, incoming);
    } else if (*state == "connected") {
        phone.monitoredDevices().setState(name, kStateConnected);
        callEvent(name, kOnIncomingCall, incoming);
        callEvent(name, kOnAnswerCall, incoming);
    }
}

void STEventDispatch::msgInitiated(const stli::cEventLine& event) {
    if (const auto device = event.field(stli::eField::device))
        phone.monitoredDevices().setState(std::string(*device), kStateInitiated);
}

void STEventDispatch::fireWithWholeLine(const stli::cEventLine& event, int kind) {
    if (const auto device = event.field(stli::eField::device))
        callEvent(std::string(*device), kind, event.wordsFrom(1, kCR));
}

namespace {

// The cause a line of the event always carries (the server's Diverted line of a deflected call
// says "redirected"); empty when the event has none.
std::string_view fixedCause(stli::eEvent event) {
    for (const stli::st_Field& field : stli::layoutOf(event).fields)
        if (field.field == stli::eField::cause) return field.fixed;
    return {};
}

// "{a, b}" as a line per party; "{}" as nothing.
std::string partyLines(std::string_view parties) {
    if (parties.size() >= 2 && parties.front() == '{' && parties.back() == '}')
        parties = parties.substr(1, parties.size() - 2);
    std::string lines;
    for (std::size_t start = 0; start < parties.size();) {
        const std::size_t comma = std::min(parties.find(", ", start), parties.size());
        if (start > 0) lines += kCR;
        lines += parties.substr(start, comma - start);
        start = comma + 2;
    }
    return lines;
}

} // namespace

void STEventDispatch::msgDiverted(const stli::cEventLine& event) {
    fireWithWholeLine(event, kOnDivertedCall);
    const auto device = event.field(stli::eField::device), cause = event.field(stli::eField::cause);
    if (!device || !cause || *cause != fixedCause(stli::eEvent::diverted)) return;
    // The call offered to the device has gone on elsewhere: no answer of it is awaited.
    phone.monitoredDevices().setState(std::string(*device), kStateIdle);
    fireWithFields(event, kOnDeflect, {stli::eField::divertingDevice, stli::eField::newDestination});
}

void STEventDispatch::fireWithFields(const stli::cEventLine& event, int kind,
                                     std::initializer_list<stli::eField> fields) {
    const auto device = event.field(stli::eField::device);
    if (!device) return;
    std::string text;
    for (const stli::eField field : fields) {
        const auto value = event.field(field);
        if (!value) return;
        if (field != *fields.begin()) text += kCR;
        text += field == stli::eField::parties ? partyLines(*value) : std::string(*value);
    }
    callEvent(std::string(*device), kind, text);
}

FMScript* STEventDispatch::findEvent(const std::string& device, int event) {
    if (device.empty() || event == kAllEvents) return nullptr;
    auto scripts = eventScripts.find(device);
    if (scripts == eventScripts.end()) return nullptr;
    auto first = scripts->second.lower_bound(event);
    return first != scripts->second.end() && first->first == event ? &first->second : nullptr;
}

void STEventDispatch::callEvent(const std::string& device, int event, const std::string& text) {
    FMScript* script = findEvent(device, event);
    if (!script) return;
    fmx::Data parameter;
    if (CreateScriptParam(parameter, device, text) == 0) script->schedule(parameter);
}

int STEventDispatch::installEvent(const SString& device, int event, const fmx::Text& name, const fmx::Text& file) {
    {
        SMutexLocker hold(mutex);
        std::multimap<int, FMScript>& scripts = eventScripts[device.str()];
        auto [first, last] = scripts.equal_range(event);
        for (auto it = first; it != last; ++it)
            if (it->second == name) return 0;
        const bool monitored = std::any_of(scripts.begin(), scripts.end(),
                                           [](const auto& script) { return !isServerEvent(script.first); });
        scripts.emplace(event, FMScript(name, file)); // after the event's earlier scripts
        if (monitored || isServerEvent(event)) return 0;
    }
    // A device's first call-event script starts its monitoring; the entry stays even when the
    // server refuses to monitor the device.
    return phone.monitorPhone(device);
}

int STEventDispatch::removeEvent(const SString& device, int event) {
    SMutexLocker hold(mutex);
    if (device.empty()) {
        eventScripts.clear();
        return 0;
    }
    auto known = eventScripts.find(device.str());
    if (known == eventScripts.end()) return 0;
    if (event == kAllEvents)
        eventScripts.erase(known);
    else
        known->second.erase(event);
    return 0;
}

int STEventDispatch::processRawEvent(const FMString& pattern, const FMString& scriptName, const fmx::Text& file) {
    // Both as UTF-8, the form in which patterns are matched against the received lines.
    const std::string expression = FMUtils::FMText2SString(pattern, fmx::kEncodingUTF8).str();
    const std::string name = FMUtils::FMText2SString(scriptName, fmx::kEncodingUTF8).str();
    if (!expression.empty() && !name.empty()) {
        if (!RawPattern::available()) return kErrRawPatternsUnavailable;
        if (!STRegExpValid(expression)) return kErrWrongParameter;
    }
    SMutexLocker hold(mutex);
    STRawEvents& table = STRawEvents::pluginRawEvents();
    if (expression.empty() && name.empty())
        table.removeAllScripts();
    else if (expression.empty())
        table.removeScriptsWithName(name);
    else if (name.empty())
        table.removeScriptForPattern(expression);
    else {
        FMScript script(scriptName, file);
        table.setScriptForPattern(script, expression);
    }
    return 0;
}

} // namespace telvina
