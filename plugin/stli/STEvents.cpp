#include "STEvents.h"

#include "FMString.h"
#include "FMUtils.h"
#include "STRawEvents.h"

#include <string_view>

const char* gEventNames[kEventKinds] = { "Disable",     "onIncomingCall", "onAnswerCall",   "onHangUp",
                                         "onNotAnswerCall", "onCalling",  "onQueuedCall",   "onDivertedCall",
                                         "onFailedCall", "onRAW" };

namespace {

constexpr int kWrongParameter = -50;
constexpr std::string_view kLineEnd = "\r\n";
constexpr char kCR = '\r';

// The tail kept after an overlong line is dropped: only a CR that a CR LF may complete.
std::string crOnly(std::string_view tail)
{
    return !tail.empty() && tail.back() == kCR ? std::string(1, kCR) : std::string();
}

// Joins the chunk to the unfinished line before it and takes out every complete line.
std::vector<std::string> completeLines(STPhone& phone, std::string_view chunk)
{
    std::string text = std::move(phone.pendingLine);
    text.append(chunk);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(kLineEnd, start)) != std::string::npos; start = end + kLineEnd.size()) {
        if (phone.discardingLine)
            phone.discardingLine = false; // the end of the dropped line
        else
            lines.push_back(text.substr(start, end - start));
    }
    const std::string_view tail = std::string_view(text).substr(start);
    if (!phone.discardingLine && tail.size() > kMaxPendingLine)
        phone.discardingLine = true;
    phone.pendingLine = phone.discardingLine ? crOnly(tail) : std::string(tail);
    return lines;
}

void clearAllScripts(STPhone& phone)
{
    phone.removeEvent(SString(), kAllEvents);
}

} // namespace

int NewMessagesReader(const char* data, int length, void* context)
{
    auto* phone = static_cast<STPhone*>(context);
    if (!phone || !data || length <= 0)
        return 0;
    std::vector<std::string> lines;
    {
        SMutexLocker hold(phone->tablesMutex);
        lines = completeLines(*phone, std::string_view(data, static_cast<std::size_t>(length)));
    }
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        // One line the host cannot take (a host object failing) must not end the receive thread.
        try {
            SMutexLocker hold(phone->tablesMutex);
            phone->handleLine(line);
        } catch (...) {
        }
    }
    return 0;
}

int DisconnectReader(const char*, int, void* context)
{
    auto* phone = static_cast<STPhone*>(context);
    if (!phone)
        return 0;
    SMutexLocker hold(phone->tablesMutex);
    phone->pendingLine.clear();
    phone->discardingLine = false;
    return 0;
}

int CreateScriptParam(fmx::Data& data, const std::string& device, const std::string& text)
{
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

void attachEventDispatch(STPhone& phone)
{
    STRawEvents::pluginRawEvents();
    phone.setEventHooks({ NewMessagesReader, DisconnectReader, clearAllScripts });
}

void STPhone::handleLine(const std::string& line)
{
    STRawEvents::pluginRawEvents().scheduleScriptsForMessage(line);
    const stli::cEventLine event(line);
    if (!event.layout())
        return; // replies and unknown words
    switch (event.layout()->event) {
    case stli::eEvent::initiated: msgInitiated(event); break;
    case stli::eEvent::established: msgEstablished(event); break;
    case stli::eEvent::delivered: msgDelivered(event); break;
    case stli::eEvent::connectionCleared: msgConnCleared(event); break;
    case stli::eEvent::queued: msgQueued(event); break;
    case stli::eEvent::diverted: msgDiverted(event); break;
    case stli::eEvent::failed: msgFailed(event); break;
    default: break; // transfers, holds, raw events and device information fire no call event
    }
}

namespace {

// Only devices that are monitored have a call state.
void setCallState(std::map<std::string, int>& devices, const std::string& device, int state)
{
    auto found = devices.find(device);
    if (found != devices.end())
        found->second = state;
}

bool hasCallState(const std::map<std::string, int>& devices, const std::string& device, int state)
{
    auto found = devices.find(device);
    return found != devices.end() && found->second == state;
}

} // namespace

void STPhone::msgDelivered(const stli::cEventLine& event)
{
    using stli::eField;
    const auto device = event.field(eField::device), calling = event.field(eField::callingDevice);
    const auto alerting = event.field(eField::alertingDevice);
    if (!alerting)
        return;
    if (*calling != *device) {
        // Offered to the alerting device.
        std::string text = std::string(*calling) + kCR + std::string(*device);
        if (!alerting->empty())
            text += kCR + std::string(*alerting);
        setCallState(monitoredDevices, std::string(*alerting), kStateOffered);
        callEvent(std::string(*alerting), kOnIncomingCall, text);
    } else {
        // The calling party is the monitored extension itself: its own outgoing call.
        setCallState(monitoredDevices, std::string(*calling), kStateOffered);
        callEvent(std::string(*calling), kOnCalling, std::string(*alerting) + kCR + std::string(*device));
    }
}

void STPhone::msgEstablished(const stli::cEventLine& event)
{
    using stli::eField;
    const auto called = event.field(eField::calledDevice);
    if (!called)
        return;
    const std::string answering(*event.field(eField::answeringDevice));
    if (!hasCallState(monitoredDevices, answering, kStateOffered))
        return;
    const std::string_view calling = *event.field(eField::callingDevice);
    const std::string_view otherParty = calling == answering ? *called : calling;
    std::string text = std::string(otherParty) + kCR + std::string(*event.field(eField::device));
    if (!called->empty())
        text += kCR + std::string(*called);
    setCallState(monitoredDevices, answering, kStateIdle);
    callEvent(answering, kOnAnswerCall, text);
}

void STPhone::msgConnCleared(const stli::cEventLine& event)
{
    const auto releasing = event.field(stli::eField::releasingDevice);
    if (!releasing)
        return;
    setCallState(monitoredDevices, std::string(*releasing), kStateIdle);
    callEvent(std::string(*releasing), kOnHangUp, std::string());
}

void STPhone::msgInitiated(const stli::cEventLine& event)
{
    if (const auto device = event.field(stli::eField::device))
        setCallState(monitoredDevices, std::string(*device), kStateInitiated);
}

namespace {

// Queued, Diverted and Failed of other makers' servers: every word from the device on is the text.
void fireWithWholeLine(STPhone& phone, const stli::cEventLine& event, int kind)
{
    if (const auto device = event.field(stli::eField::device))
        phone.callEvent(std::string(*device), kind, event.wordsFrom(1, kCR));
}

} // namespace

void STPhone::msgQueued(const stli::cEventLine& event)
{
    fireWithWholeLine(*this, event, kOnQueuedCall);
}

void STPhone::msgDiverted(const stli::cEventLine& event)
{
    fireWithWholeLine(*this, event, kOnDivertedCall);
}

void STPhone::msgFailed(const stli::cEventLine& event)
{
    fireWithWholeLine(*this, event, kOnFailedCall);
}

FMScript* STPhone::findEvent(const std::string& device, int event)
{
    if (device.empty() || event == kAllEvents)
        return nullptr;
    auto scripts = eventScripts.find(device);
    if (scripts == eventScripts.end())
        return nullptr;
    auto first = scripts->second.lower_bound(event);
    return first != scripts->second.end() && first->first == event ? &first->second : nullptr;
}

int STPhone::callEvent(const std::string& device, int event, const std::string& text)
{
    FMScript* script = findEvent(device, event);
    if (!script)
        return 0;
    fmx::Data parameter;
    if (CreateScriptParam(parameter, device, text) == 0)
        script->schedule(parameter);
    return 0;
}

int STPhone::installEvent(const SString& device, int event, const fmx::Text& name, const fmx::Text& file)
{
    {
        SMutexLocker hold(tablesMutex);
        auto known = eventScripts.find(device.str());
        if (known != eventScripts.end()) {
            auto [first, last] = known->second.equal_range(event);
            for (auto it = first; it != last; ++it)
                if (it->second == name)
                    return 0;
            known->second.emplace(event, FMScript(name, file)); // after the event's earlier scripts
            return 0;
        }
        eventScripts[device.str()].emplace(event, FMScript(name, file));
    }
    // The entry stays even when the server refuses to monitor the device.
    return monitorPhone(device);
}

int STPhone::removeEvent(const SString& device, int event)
{
    SMutexLocker hold(tablesMutex);
    if (device.empty()) {
        eventScripts.clear();
        return 0;
    }
    auto known = eventScripts.find(device.str());
    if (known == eventScripts.end())
        return 0;
    if (event == kAllEvents)
        eventScripts.erase(known);
    else
        known->second.erase(event);
    return 0;
}

int STPhone::processRawEvent(const FMString& pattern, const FMString& scriptName, const fmx::Text& file)
{
    // Both as UTF-8, the form in which patterns are matched against the received lines.
    const std::string expression = FMUtils::FMText2SString(pattern, fmx::kEncodingUTF8).str();
    const std::string name = FMUtils::FMText2SString(scriptName, fmx::kEncodingUTF8).str();
    if (!expression.empty() && !name.empty() && !STRegExpValid(expression))
        return kWrongParameter;
    SMutexLocker hold(tablesMutex);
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
