// The plug-in's error numbers (0 is success) and their messages, and the two ways a number
// reaches a host result value.
#pragma once

#include "FMXData.h"

#include <map>
#include <string>

// Numbers that the plug-in's own checks raise.
constexpr int kErrNotImplemented = -4;
constexpr int kErrWrongParameter = -50;
constexpr int kErrUnknown = 2400;
constexpr int kErrWrongScriptName = 2420;
constexpr int kErrWrongEventName = 2421;
constexpr int kErrSTLIUnknown = 2446;
constexpr int kErrMiddleware = 2450;
constexpr int kErrTls = 2460;   // a TLS handshake or certificate check failed (STls::kTlsFailed)
constexpr int kErrNotConnected = -3256;
constexpr int kErrTimeOut = -3259;

// Number to message, filled at load; read-only afterwards, so any thread may read it.
extern const std::map<int, std::string> gErrorStrings;

// The message of a number, "Uknown error" for a number without one.
const std::string& ErrorMessage(int number);
// Sets result to the number, as a number.
void ErrorCode2Data(int number, fmx::Data& result);
// Sets result to the number's message, as text in result's own locale.
void ErrorString2Data(int number, fmx::Data& result);
