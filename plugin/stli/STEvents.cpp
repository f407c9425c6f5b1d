#include "STEvents.h"

#include "FMString.h"
#include "FMUtils.h"
#include "STRawEvents.h"
#include "SUtils.h"

#include <iterator>
#include <string_view>

const char* gEventNames[kEventKinds] = { "Disable",     "onIncomingCall", "onAnswerCall",   "onHangUp",
                                         "onNotAnswerCall", "onCalling",  "onQueuedCall",   "onDivertedCall",
                                         "onFailedCall", "onRAW" };

namespace {

constexpr int kWrongParameter = -50;
constexpr std::string_view kLineEnd = "\r\n";
constexpr char kCR = '\r';

// Message types by the first word of a line; types 0 and 1 fire nothing here.
enum MessageType { kReply = 0, kDeviceInformation, kInitiated, kEstablished, kDelivered, kConnectionCleared,
                   kQueued, kDiverted, kFailed };
const char* const kMessageTypes[] = { "error_ind", "DeviceInformation", "Initiated", "Established", "Delivered",
                                      "ConnectionCleared", "Queued", "Diverted", "Failed" };

STPhone::Tokens splitAtBlanks(const std::string& line)
{
    STPhone::Tokens tokens;
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = line.find(' ', start);
        tokens.push_back(line.substr(start, blank - start));
        if (blank == std::string::npos)
            return tokens;
        start = blank + 1;
    }
}

// Tokens from `first` to the last, joined by CR.
std::string joinFrom(const STPhone::Tokens& tokens, std::size_t first)
{
    std::string text;
    for (std::size_t i = first; i < tokens.size(); ++i) {
        if (i > first)
            text += kCR;
        text += tokens[i];
    }
    return text;
}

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
    const Tokens tokens = splitAtBlanks(line);
    switch (MatchStringInArray(tokens[0].c_str(), kMessageTypes, static_cast<int>(std::size(kMessageTypes)))) {
    case kInitiated: msgInitiated(tokens); break;
    case kEstablished: msgEstablished(tokens); break;
    case kDelivered: msgDelivered(tokens); break;
    case kConnectionCleared: msgConnCleared(tokens); break;
    case kQueued: msgQueued(tokens); break;
    case kDiverted: msgDiverted(tokens); break;
    case kFailed: msgFailed(tokens); break;
    default: break; // replies, device information and unknown words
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

void STPhone::msgDelivered(const Tokens& tokens)
{
    if (tokens.size() < 6)
        return;
    if (tokens[4] != tokens[1]) {
        // Offered to the device in token 5.
        std::string text = tokens[4] + kCR + tokens[1];
        if (!tokens[5].empty())
            text += kCR + tokens[5];
        setCallState(monitoredDevices, tokens[5], kStateOffered);
        callEvent(tokens[5], kOnIncomingCall, text);
    } else {
        // Token 4 is the monitored extension itself: its own outgoing call.
        setCallState(monitoredDevices, tokens[4], kStateOffered);
        callEvent(tokens[4], kOnCalling, tokens[5] + kCR + tokens[1]);
    }
}

void STPhone::msgEstablished(const Tokens& tokens)
{
    if (tokens.size() < 6 || !hasCallState(monitoredDevices, tokens[3], kStateOffered))
        return;
    const std::string& otherParty = tokens[4] == tokens[3] ? tokens[5] : tokens[4];
    std::string text = otherParty + kCR + tokens[1];
    if (!tokens[5].empty())
        text += kCR + tokens[5];
    setCallState(monitoredDevices, tokens[3], kStateIdle);
    callEvent(tokens[3], kOnAnswerCall, text);
}

void STPhone::msgConnCleared(const Tokens& tokens)
{
    if (tokens.size() < 4)
        return;
    setCallState(monitoredDevices, tokens[3], kStateIdle);
    callEvent(tokens[3], kOnHangUp, std::string());
}

void STPhone::msgInitiated(const Tokens& tokens)
{
    if (tokens.size() >= 2)
        setCallState(monitoredDevices, tokens[1], kStateInitiated);
}

void STPhone::msgQueued(const Tokens& tokens)
{
    if (tokens.size() >= 2)
        callEvent(tokens[1], kOnQueuedCall, joinFrom(tokens, 1));
}

void STPhone::msgDiverted(const Tokens& tokens)
{
    if (tokens.size() >= 2)
        callEvent(tokens[1], kOnDivertedCall, joinFrom(tokens, 1));
}

void STPhone::msgFailed(const Tokens& tokens)
{
    if (tokens.size() >= 2)
        callEvent(tokens[1], kOnFailedCall, joinFrom(tokens, 1));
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
