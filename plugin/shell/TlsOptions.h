// The TLS options of Phone_Get and Phone_Set: "serverTls" ("on" or "off"), "serverTlsCAFile",
// "serverTlsCertificateFile" and "serverTlsKeyFile" (paths, empty for none). They apply from the
// next Phone_Connect on. Host's thread only.
#pragma once

#include "FMXData.h"
#include "FMXText.h"

namespace telvina {

// The index of a TLS option name (matched whole, without regard to case), -1 for another name.
int tlsOptionIndex(const fmx::Text& name);
// Writes the option's current value as text.
void readTlsOption(int index, fmx::Data& result);
// Sets the option and writes its new value. Nothing changes for -50, a "serverTls" value that is
// neither "on" nor "off", and for 2461, "on" in a build without TLS.
int setTlsOption(int index, const fmx::Text& value, fmx::Data& result);

} // namespace telvina
