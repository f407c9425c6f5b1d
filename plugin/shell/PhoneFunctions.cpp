#include "PhoneFunctions.h"

#include "ErrorCodes.h"
#include "FMScript.h"
#include "FMString.h"
#include "FMUtils.h"
#include "PluginStrings.h"
#include "Registration.h"
#include "STEvents.h"
#include "STPhone.h"
#include "STRawEvents.h"
#include "System.h"
#include "TlsOptions.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace telvina {

int g_LastErrorCode = 0;

namespace {

// The words of g_LastErrorCode for "lastErrorMessage": empty after a success, else the reason
// the client gave for that very outcome, else the number's message. Host's thread only.
std::string gLastErrorMessage;

// Every function's outcome goes through here, so that a reason never outlives its outcome.
void setLastError(int outcome) {
    g_LastErrorCode = outcome;
    const std::string reason = gClient.takeFailureReason(outcome);
    gLastErrorMessage = outcome == 0 ? std::string() : !reason.empty() ? reason : ErrorMessage(outcome);
}

constexpr const char* kVersion = "3.0.3";
constexpr float kDefaultConnectTimeout = 3.0f;
constexpr float kLongestConnectTimeout = 60.0f;
constexpr fmx::uint32 kDisplayNameCapacity = 256;

enum VersionSelector { kVersionShort = 0, kVersionLong = 1, kVersionPlatform = 2, kVersionAutoUpdate = 3 };

void setText(const std::string& utf8, fmx::Data& result) {
    const fmx::Locale locale = result.GetLocale();
    FMUtils::SString2FMData(SString(utf8), locale, result);
}

// A text of the STLI client, its line breaks made CRs as the host has them.
void setClientText(SString text, fmx::Data& result) {
    text.setLineBreaks(SString::kCR);
    FMUtils::SString2FMData(text, result.GetLocale(), result);
}

// Leading decimal digits as a number; a number beyond the int range counts as INT_MAX.
int leadingNumber(const std::string& text) {
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

int versionSelector(const fmx::Text& format) {
    const std::string bytes = ConvertToCppString(format);
    if (!bytes.empty() && bytes[0] >= '0' && bytes[0] <= '9') return leadingNumber(bytes);
    static const char* names[] = {"short", "long", "platform", "autoupdate"};
    return FMUtils::FindFMTextInArray(format, names, 4);
}

std::string displayName() {
    std::u16string buffer(kDisplayNameCapacity, u'\0');
    ReadString(buffer.data(), kDisplayNameCapacity, 1);
    fmx::Text name;
    name.AssignUnicode(buffer.c_str());
    return FMUtils::FMText2SString(name, fmx::kEncodingUTF8).str();
}

std::string versionText(int selector) {
    switch (selector) {
        case kVersionLong:
            return displayName() + " " + kVersion;
        case kVersionPlatform:
            return platform::kHostPlatform;
        case kVersionAutoUpdate: {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%02d%02d%02d%02d", 3, 0, 3, 1);
            return digits;
        }
        default:
            return kVersion;
    }
}

enum SetOption {
    kSetResponseTimeout = 0,
    kSetCommunicationDelay = 1,
    kSetInlineDocumentation = 2,
    kSetServerReconnect = 3,
    kSetOptions
};

std::string lowerCase(const fmx::Text& value) {
    std::string bytes = ConvertToCppString(value);
    for (char& c : bytes)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return bytes;
}

// Only the exact text "off", in any letter case, switches the documentation off.
bool wantsDocumentationOff(const fmx::Text& value) { return lowerCase(value) == "off"; }

const char* onOff(bool on) { return on ? "on" : "off"; }

// "on" or "off", in any letter case, switches reconnecting; false for any other value.
bool setServerReconnect(const fmx::Text& value, fmx::Data& result) {
    const std::string wanted = lowerCase(value);
    if (wanted != "on" && wanted != "off") return false;
    gClient.setReconnect(wanted == "on");
    setText(onOff(gClient.reconnects()), result);
    return true;
}

// Registers everything again so that the host shows prototypes with or without documentation.
void switchDocumentation(bool on) {
    on ? turnOnInlineDoc() : turnOffInlineDoc();
    UnRegisterExternalFunctions();
    RegisterExternalFunctions();
}

// The outcome of a function: kept as the last error and given to the host as a number.
fmx::errcode finish(int outcome, fmx::Data& result) {
    setLastError(outcome);
    ErrorCode2Data(outcome, result);
    return 0;
}

// A failure that the host is told of too, so that it treats the call as failed.
fmx::errcode failWith(int outcome, fmx::Data& result) {
    finish(outcome, result);
    return static_cast<fmx::errcode>(outcome);
}

fmx::errcode failWithWrongParameter(fmx::Data& result) { return failWith(kErrWrongParameter, result); }

// A parameter's text as the STLI client sends it (a device, a number, a host, a raw line): in the
// host's native encoding, one byte per character.
SString bytesOf(const fmx::DataVect& parameters, fmx::uint32 index) {
    return FMString(parameters.AtAsText(index)).createAString();
}

// A request of the client with the first parameter as its argument (a device or a raw line).
fmx::errcode firstParameterRequest(int (STPhone::*request)(const SString&), const fmx::DataVect& parameters,
                                   fmx::Data& result) {
    if (parameters.Size() < 1) return finish(kErrWrongParameter, result);
    return finish((gClient.*request)(bytesOf(parameters, 0)), result);
}

// A request of the client with the first parameter as the device and the second as its text (a
// number, digits).
fmx::errcode deviceAndTextRequest(int (STPhone::*request)(const SString&, const SString&),
                                  const fmx::DataVect& parameters, fmx::Data& result) {
    if (parameters.Size() < 2) return finish(kErrWrongParameter, result);
    return finish((gClient.*request)(bytesOf(parameters, 0), bytesOf(parameters, 1)), result);
}

// 1 or "on" is on, 0 or "off" off (texts in any letter case); nothing for any other value.
std::optional<bool> switchOf(const fmx::Data& value) {
    if (value.GetNativeType() == fmx::Data::kDTNumber) {
        const double number = value.GetAsNumber().AsFloat();
        if (number == 1 || number == 0) return number == 1;
        return std::nullopt;
    }
    const std::string text = lowerCase(value.GetAsText());
    if (text == "on" || text == "1") return true;
    if (text == "off" || text == "0") return false;
    return std::nullopt;
}

// The forwarding type as the server names it, whatever the letter case of a known one; any other
// text goes as it is, for the server to judge.
SString forwardingTypeOf(const fmx::DataVect& parameters, fmx::uint32 index) {
    static const char* types[] = {"immediate", "busy", "noAnswer"};
    const int known = FMUtils::FindFMTextInArray(parameters.AtAsText(index), types, 3);
    return known >= 0 ? SString(types[known]) : bytesOf(parameters, index);
}

// A parameter's value as a number; a text that is not a number gives 0.
double numberOf(const fmx::DataVect& parameters, fmx::uint32 index) {
    fmx::Data value = parameters.At(index);
    if (value.GetNativeType() != fmx::Data::kDTNumber) value.ConvertData(fmx::Data::kDTNumber);
    return value.GetAsNumber().AsFloat();
}

// A parameter as float seconds; a number beyond the float range becomes the largest float of its
// sign (converting it as it is would be undefined, and an infinite option the host cannot show).
float secondsOf(const fmx::DataVect& parameters, fmx::uint32 index) {
    const double seconds = numberOf(parameters, index);
    return static_cast<float>(std::clamp(seconds, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

// The number a text holds, blanks around it allowed; nothing when it holds anything else.
std::optional<double> plainNumber(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    const std::size_t last = text.find_last_not_of(" \t");
    double number = 0;
    const char* end = text.data() + last + 1;
    auto [stop, error] = std::from_chars(text.data() + first, end, number);
    if (error != std::errc() || stop != end) return std::nullopt;
    return number;
}

// Seconds for a timing option: a finite number of at least 0, given as a number or as a text that
// holds only a number; nothing otherwise (a text such as "abc" would otherwise count as 0 and make
// every later request time out at once).
std::optional<float> optionSecondsOf(const fmx::DataVect& parameters, fmx::uint32 index) {
    const fmx::Data& value = parameters.At(index);
    double seconds = value.GetAsNumber().AsFloat();
    if (value.GetNativeType() != fmx::Data::kDTNumber) {
        const std::optional<double> read = plainNumber(ConvertToCppString(value.GetAsText()));
        if (!read) return std::nullopt;
        seconds = *read;
    }
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    return static_cast<float>(std::min(seconds, static_cast<double>(FLT_MAX)));
}

// No event: -2, apart from every real event number (including -1, all events).
constexpr int kNoEvent = -2;

int eventOf(const fmx::Text& event) {
    if (event.GetSize() == 0) return kNoEvent;
    const std::string bytes = ConvertToCppString(event);
    if (!bytes.empty() && bytes[0] >= '0' && bytes[0] <= '9') return leadingNumber(bytes);
    const int index = FMUtils::FindFMTextInArray(event, gEventNames, kEventKinds);
    return index < 0 ? kNoEvent : index;
}

int setScriptEvent(const fmx::ExprEnv& env, const fmx::DataVect& parameters) {
    const SString device = bytesOf(parameters, 0);
    int event = eventOf(parameters.AtAsText(1));
    const FMString scriptName(parameters.AtAsText(2));
    if (event == kNoEvent) {
        if (!scriptName.empty()) return kErrWrongEventName;
        event = kAllEvents;
    }
    if (scriptName.empty()) return gCallEvents.removeEvent(device, event);
    if (!FMScript::isNameValid(scriptName, env)) return kErrWrongScriptName;
    fmx::Text file;
    FMUtils::GetDefaultFileName(file, env);
    return gCallEvents.installEvent(device, event, scriptName, file);
}

int setScriptRawEvent(const fmx::ExprEnv& env, const fmx::DataVect& parameters) {
    const FMString pattern(parameters.AtAsText(0));
    const FMString scriptName(parameters.AtAsText(1));
    if (!scriptName.empty() && !FMScript::isNameValid(scriptName, env)) return kErrWrongScriptName;
    fmx::Text file;
    FMUtils::GetDefaultFileName(file, env);
    return gCallEvents.processRawEvent(pattern, scriptName, file);
}

// A script setting that needs count parameters, and its outcome.
fmx::errcode scriptSetting(int (*setting)(const fmx::ExprEnv&, const fmx::DataVect&), fmx::uint32 count,
                           const fmx::ExprEnv& env, const fmx::DataVect& parameters, fmx::Data& result) {
    if (parameters.Size() < count) return finish(kErrWrongParameter, result);
    return finish(setting(env, parameters), result);
}

// The option values are kept as floats: shown with a float's precision, 0.1 reads 0.1.
void floatToData(float value, fmx::Data& result) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.7g", static_cast<double>(value));
    FMUtils::Double2Data(std::strtod(digits, nullptr), result);
}

enum GetOption {
    kGetLastError = 0,
    kGetLastErrorMessage,
    kGetServerStatus,
    kGetMonitoredDevices,
    kGetLog,
    kGetNewMessages,
    kGetResponseTimeout,
    kGetCommunicationDelay,
    kGetInlineDocumentation,
    kGetSkippedPatterns,
    kGetDroppedScripts,
    kGetServerReconnect,
    kGetOptions
};
const char* kGetNames[kGetOptions] = {"lastError",
                                      "lastErrorMessage",
                                      "serverStatus",
                                      "monitoredDevices",
                                      "log",
                                      "newMessages",
                                      "serverResponseTimeout",
                                      "serverCommunicationDelay",
                                      "inlineDocumentation",
                                      "skippedPatterns",
                                      "droppedScripts",
                                      "serverReconnect"};

// Writes the option's value; false for a name that is not an option.
bool readOption(int option, fmx::Data& result) {
    switch (option) {
        case kGetLastError:
            ErrorCode2Data(g_LastErrorCode, result);
            return true;
        case kGetLastErrorMessage:
            setText(gLastErrorMessage, result);
            return true;
        case kGetServerStatus:
            setText(gClient.isConnected() ? "connected" : "disconnected", result);
            return true;
        case kGetMonitoredDevices:
            setClientText(gClient.monitoredDevicesText(), result);
            return true;
        case kGetLog:
            setClientText(gClient.logText(), result);
            return true;
        case kGetNewMessages:
            setClientText(gClient.newMessagesText(), result);
            return true;
        case kGetResponseTimeout:
            floatToData(gClient.getResponseTimeout(), result);
            return true;
        case kGetCommunicationDelay:
            floatToData(gClient.getCommunicationDelay(), result);
            return true;
        case kGetInlineDocumentation:
            setText(getHumanReadableState(), result);
            return true;
        case kGetSkippedPatterns:
            FMUtils::Double2Data(static_cast<double>(STRawEvents::pluginRawEvents().skippedPatterns()), result);
            return true;
        case kGetDroppedScripts:
            FMUtils::Double2Data(static_cast<double>(FMScript::droppedScripts()), result);
            return true;
        case kGetServerReconnect:
            setText(onOff(gClient.reconnects()), result);
            return true;
        default:
            return false;
    }
}

} // namespace

fmx::errcode Phone_Version(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    const int selector = parameters.Size() == 0 ? kVersionShort : versionSelector(parameters.AtAsText(0));
    setText(versionText(selector), result);
    return 0;
}

float connectTimeLimit(float requestedSeconds) {
    return requestedSeconds > 0 ? std::min(requestedSeconds, kLongestConnectTimeout) : kDefaultConnectTimeout;
}

namespace {

// The connection time limit: from the third parameter, else the default.
float connectTimeout(const fmx::DataVect& parameters) {
    return parameters.Size() < 3 ? kDefaultConnectTimeout : connectTimeLimit(secondsOf(parameters, 2));
}

} // namespace

fmx::errcode Phone_Connect(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    if (parameters.Size() < 2) return finish(kErrWrongParameter, result);
    gCallEvents.attach();
    return finish(gClient.connect(bytesOf(parameters, 0), bytesOf(parameters, 1), connectTimeout(parameters)), result);
}

fmx::errcode Phone_Disconnect(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect&, fmx::Data& result) {
    return finish(gClient.disconnect(), result);
}

fmx::errcode Phone_Dial(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return deviceAndTextRequest(&STPhone::dial, parameters, result);
}

fmx::errcode Phone_Answer(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return firstParameterRequest(&STPhone::answer, parameters, result);
}

fmx::errcode Phone_Reject(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return firstParameterRequest(&STPhone::reject, parameters, result);
}

fmx::errcode Phone_HangUp(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return firstParameterRequest(&STPhone::hangup, parameters, result);
}

fmx::errcode Phone_SetScriptEvent(fmx::int16, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                                  fmx::Data& result) {
    return scriptSetting(setScriptEvent, 3, env, parameters, result);
}

fmx::errcode Phone_Get(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    const int option =
        parameters.Size() < 1 ? -1 : FMUtils::FindFMTextInArray(parameters.AtAsText(0), kGetNames, kGetOptions);
    const int tlsOption = parameters.Size() < 1 || option >= 0 ? -1 : tlsOptionIndex(parameters.AtAsText(0));
    if (tlsOption >= 0) {
        readTlsOption(tlsOption, result);
        return 0;
    }
    if (!readOption(option, result)) {
        // The result value stays as it was; the host treats the call as failed.
        setLastError(kErrWrongParameter);
        return kErrWrongParameter;
    }
    return 0;
}

namespace {

// Sets a timing option of the client to the seconds of the second parameter and shows the value it
// now holds; false for a value that is no seconds.
bool setTiming(int (STPhone::*set)(float), float (STPhone::*get)() const, const fmx::DataVect& parameters,
               fmx::Data& result) {
    const std::optional<float> seconds = optionSecondsOf(parameters, 1);
    if (!seconds) return false;
    (gClient.*set)(*seconds);
    floatToData((gClient.*get)(), result);
    return true;
}

} // namespace

fmx::errcode Phone_Set(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    static const char* names[kSetOptions] = {"serverResponseTimeout", "serverCommunicationDelay", "inlineDocumentation",
                                             "serverReconnect"};
    if (parameters.Size() < 2) return failWithWrongParameter(result);
    switch (FMUtils::FindFMTextInArray(parameters.AtAsText(0), names, kSetOptions)) {
        case kSetServerReconnect:
            if (!setServerReconnect(parameters.AtAsText(1), result)) return failWithWrongParameter(result);
            break;
        case kSetInlineDocumentation:
            switchDocumentation(!wantsDocumentationOff(parameters.AtAsText(1)));
            setText(getHumanReadableState(), result);
            break;
        case kSetResponseTimeout:
            if (!setTiming(&STPhone::setResponseTimeout, &STPhone::getResponseTimeout, parameters, result))
                return failWithWrongParameter(result);
            break;
        case kSetCommunicationDelay:
            if (!setTiming(&STPhone::setCommunicationDelay, &STPhone::getCommunicationDelay, parameters, result))
                return failWithWrongParameter(result);
            break;
        default: {
            const int tlsOption = tlsOptionIndex(parameters.AtAsText(0));
            if (tlsOption < 0) return failWithWrongParameter(result);
            if (const int rc = setTlsOption(tlsOption, parameters.AtAsText(1), result); rc != 0)
                return failWith(rc, result);
        }
    }
    setLastError(0);
    return 0;
}

fmx::errcode Phone_RawCommand(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return firstParameterRequest(&STPhone::rawCommand, parameters, result);
}

fmx::errcode Phone_SetScriptRawEvent(fmx::int16, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                                     fmx::Data& result) {
    return scriptSetting(setScriptRawEvent, 2, env, parameters, result);
}

fmx::errcode Phone_Consult(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return deviceAndTextRequest(&STPhone::consult, parameters, result);
}

fmx::errcode Phone_Alternate(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return firstParameterRequest(&STPhone::alternate, parameters, result);
}

fmx::errcode Phone_Reconnect(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return firstParameterRequest(&STPhone::reconnectCall, parameters, result);
}

fmx::errcode Phone_Conference(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return firstParameterRequest(&STPhone::conference, parameters, result);
}

fmx::errcode Phone_Transfer(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return deviceAndTextRequest(&STPhone::transfer, parameters, result);
}

fmx::errcode Phone_Deflect(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return deviceAndTextRequest(&STPhone::deflect, parameters, result);
}

fmx::errcode Phone_SetDoNotDisturb(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters,
                                   fmx::Data& result) {
    if (parameters.Size() < 2) return finish(kErrWrongParameter, result);
    const std::optional<bool> on = switchOf(parameters.At(1));
    if (!on) return finish(kErrWrongParameter, result);
    return finish(gClient.setDoNotDisturb(bytesOf(parameters, 0), *on), result);
}

fmx::errcode Phone_SetForwarding(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    if (parameters.Size() < 3) return finish(kErrWrongParameter, result);
    return finish(
        gClient.setForwarding(bytesOf(parameters, 0), forwardingTypeOf(parameters, 1), bytesOf(parameters, 2)), result);
}

fmx::errcode Phone_SendDigits(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result) {
    return deviceAndTextRequest(&STPhone::sendDigits, parameters, result);
}

} // namespace telvina
