// Conversions between host objects and the plug-in's byte strings. Byte strings handed to the
// host are read as UTF-8. Texts that go to the host use CR as line break (SString::setLineBreaks).
// FMUtils is a namespace so that other modules can add their own helpers to it.
#pragma once

#include "FMXCall.h"
#include "FMXData.h"
#include "SString.h"

namespace telvina {

// The host's call block of the entry call in progress; null outside entry calls.
// Written by the entry point under gMutex; host's thread only.
extern fmx::ExternCallBlock* gFMX_ExternCallPtr;

// What the host handed over with its initialise message, kept for the plug-in's life because
// registration (from Phone_Set) and the host callbacks (starting scripts, binding the current
// environment) are also used outside entry calls. Written by the initialise message under
// gMutex; read on the host's thread only.
struct st_HostLink {
    fmx::int16 extensionVersion = 0;
    const void* bundle = nullptr;
    fmx::StartScriptCallback startScript = nullptr;
    fmx::CurrentEnvCallback currentEnvironment = nullptr;
};
extern st_HostLink gHostLink;

namespace FMUtils {

// Replaces the text's contents with the bytes read as UTF-8.
void SString2FMText(const SString& bytes, fmx::Text& text);
// As SString2FMText, stored as a text value with the given locale.
void SString2FMData(const SString& bytes, const fmx::Locale& locale, fmx::Data& data);
// The host text's bytes in an encoding (fmx::kEncodingNative or fmx::kEncodingUTF8), whole.
SString FMText2SString(const fmx::Text& text, fmx::int32 encoding);
// A number value of precision 16.
void Double2Data(double value, fmx::Data& data);
// Index of the first name equal to text when both are lower-cased by the host, or -1.
int FindFMTextInArray(const fmx::Text& text, const char** names, unsigned count);

} // namespace FMUtils

} // namespace telvina
