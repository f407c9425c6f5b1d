// The call block through which the host sends messages to a plug-in's entry point, the message
// and string kinds, and the host callbacks it carries. The host owns the block; it is valid for
// the duration of one entry call.
#pragma once

#include "FMXExprEnv.h"

#include <cstdint>

namespace fmx {

enum MessageKind : uchar {
    kMsgInit = 0,
    kMsgIdle = 1,
    kMsgShutdown = 4,
    kMsgAppPrefs = 5,
    kMsgGetString = 7,
};

// Idle kinds, the first parameter of an idle message.
enum IdleKind : int32 {
    kIdleSafe = 0,
    kIdleSemiSafe = 1,
    kIdleSemiSafeScripts = 2,
    kIdleNoScripts = 3,
    kIdleUnsafe = 4,
};

// String kinds, the first parameter of a get-string message.
enum StringKind : int32 {
    kStringName = 128,
    kStringPreferences = 129,
    kStringOptions = 131,
    kStringHelpUrl = 132,
};

// Answers of the initialise message.
constexpr std::intptr_t kInitAccepted = 65;
constexpr std::intptr_t kInitBadHostVersion = -1;
constexpr std::intptr_t kInitFailed = -2;

// Starts a script of an open file with a control code and a parameter.
using StartScriptCallback = errcode (*)(const Text& file, const Text& script, uchar control, const Data& parameter);
// Binds a new environment to the host's current calculation context.
using CurrentEnvCallback = errcode (*)(ExprEnv& env);

// Parameters by message:
//   init:       parameter2 points to the host application's version text (UTF-16, zero ended);
//               the answer goes into result.
//   idle:       parameter1 is the idle kind.
//   get string: parameter1 is the string kind, parameter3 the buffer's capacity in UTF-16 units,
//               result points to the buffer.
struct ExternCallBlock {
    int16 extensionVersion = 0;
    uchar messageKind = kMsgInit;
    const void* instance = nullptr; // the plug-in's bundle reference
    std::intptr_t parameter1 = 0;
    std::intptr_t parameter2 = 0;
    std::intptr_t parameter3 = 0;
    std::intptr_t result = 0;
    StartScriptCallback startScript = nullptr;
    CurrentEnvCallback currentEnvironment = nullptr;
};

// The entry point a plug-in module exports (C linkage, name "FMExternCallProc").
using ExternCallProc = void (*)(ExternCallBlock* block);

} // namespace fmx
