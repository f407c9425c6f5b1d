#include "PhoneFunctions.h"

#include "ErrorCodes.h"
#include "FMString.h"
#include "FMUtils.h"
#include "PluginStrings.h"
#include "Registration.h"

#include <climits>
#include <cstdio>
#include <string>

int g_LastErrorCode = 0;

namespace {

constexpr const char* kVersion = "3.0.3";
constexpr fmx::uint32 kDisplayNameCapacity = 256;

enum VersionSelector { kVersionShort = 0, kVersionLong = 1, kVersionPlatform = 2, kVersionAutoUpdate = 3 };

void setText(const std::string& utf8, fmx::Data& result)
{
    const fmx::Locale locale = result.GetLocale();
    FMUtils::SString2FMData(SString(utf8), locale, result);
}

// Leading decimal digits as a number; a number beyond the int range counts as INT_MAX.
int leadingNumber(const std::string& text)
{
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

int versionSelector(const fmx::Text& format)
{
    const std::string bytes = ConvertToCppString(format);
    if (!bytes.empty() && bytes[0] >= '0' && bytes[0] <= '9') return leadingNumber(bytes);
    static const char* names[] = {"short", "long", "platform", "autoupdate"};
    return FMUtils::FindFMTextInArray(format, names, 4);
}

std::string displayName()
{
    std::u16string buffer(kDisplayNameCapacity, u'\0');
    ReadString(buffer.data(), kDisplayNameCapacity, 1);
    fmx::Text name;
    name.AssignUnicode(buffer.c_str());
    return FMUtils::FMText2SString(name, fmx::kEncodingUTF8).str();
}

std::string versionText(int selector)
{
    switch (selector) {
    case kVersionLong: return displayName() + " " + kVersion;
    case kVersionPlatform: return "Mac OS X";
    case kVersionAutoUpdate: {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%02d%02d%02d%02d", 3, 0, 3, 1);
        return digits;
    }
    default: return kVersion;
    }
}

enum SetOption { kSetResponseTimeout = 0, kSetCommunicationDelay = 1, kSetInlineDocumentation = 2 };

// Only the exact text "off", in any letter case, switches the documentation off.
bool wantsDocumentationOff(const fmx::Text& value)
{
    std::string bytes = ConvertToCppString(value);
    for (char& c : bytes)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return bytes == "off";
}

// Registers everything again so that the host shows prototypes with or without documentation.
void switchDocumentation(bool on)
{
    on ? turnOnInlineDoc() : turnOffInlineDoc();
    UnRegisterExternalFunctions();
    RegisterExternalFunctions();
}

fmx::errcode failWithWrongParameter(fmx::Data& result)
{
    g_LastErrorCode = kErrWrongParameter;
    ErrorCode2Data(kErrWrongParameter, result);
    return kErrWrongParameter;
}

// Placeholder outcome of the functions whose client calls arrive with the STLI client.
fmx::errcode notBuiltYet(fmx::Data& result)
{
    g_LastErrorCode = 0;
    ErrorCode2Data(0, result);
    return 0;
}

} // namespace

fmx::errcode Phone_Version(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result)
{
    const int selector = parameters.Size() == 0 ? kVersionShort : versionSelector(parameters.AtAsText(0));
    setText(versionText(selector), result);
    return 0;
}

fmx::errcode Phone_Connect(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect&, fmx::Data& result)
{
    return notBuiltYet(result);
}

fmx::errcode Phone_Disconnect(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect&, fmx::Data& result)
{
    return notBuiltYet(result);
}

fmx::errcode Phone_Dial(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect&, fmx::Data& result)
{
    return notBuiltYet(result);
}

fmx::errcode Phone_Answer(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect&, fmx::Data& result)
{
    return notBuiltYet(result);
}

fmx::errcode Phone_Reject(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect&, fmx::Data& result)
{
    return notBuiltYet(result);
}

fmx::errcode Phone_HangUp(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect&, fmx::Data& result)
{
    return notBuiltYet(result);
}

fmx::errcode Phone_SetScriptEvent(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect&, fmx::Data& result)
{
    return notBuiltYet(result);
}

fmx::errcode Phone_Get(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect&, fmx::Data& result)
{
    return notBuiltYet(result);
}

fmx::errcode Phone_Set(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect& parameters, fmx::Data& result)
{
    static const char* names[] = {"serverResponseTimeout", "serverCommunicationDelay", "inlineDocumentation"};
    if (parameters.Size() < 2) return failWithWrongParameter(result);
    switch (FMUtils::FindFMTextInArray(parameters.AtAsText(0), names, 3)) {
    case kSetInlineDocumentation:
        switchDocumentation(!wantsDocumentationOff(parameters.AtAsText(1)));
        setText(getHumanReadableState(), result);
        g_LastErrorCode = 0;
        return 0;
    case kSetResponseTimeout:
    case kSetCommunicationDelay:
        return notBuiltYet(result);
    default:
        return failWithWrongParameter(result);
    }
}

fmx::errcode Phone_RawCommand(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect&, fmx::Data& result)
{
    return notBuiltYet(result);
}

fmx::errcode Phone_SetScriptRawEvent(fmx::int16, const fmx::ExprEnv&, const fmx::DataVect&, fmx::Data& result)
{
    return notBuiltYet(result);
}
