// How an error number reaches a host result value: as the number, or as its message (the numbers
// and messages are the plug-in's one error table, SErrors.h).
#pragma once

#include "FMXData.h"
#include "SErrors.h"

namespace telvina {

// Sets result to the number, as a number.
void ErrorCode2Data(int number, fmx::Data& result);
// Sets result to the number's message, as text in result's own locale.
void ErrorString2Data(int number, fmx::Data& result);

} // namespace telvina
