// The database-facing functions that the plug-in registers with the host, one per entry (the
// same function serves the calculation function and its script step). Called by the host on its
// own thread, without gMutex.
#pragma once

#include "FMXExprEnv.h"

namespace telvina {

// The error number of the most recent function call; host's thread only.
extern int g_LastErrorCode;

// Phone_Connect's time limit in seconds for the value of its third parameter: the value when it
// is positive, but at most 60 (the host's thread waits the whole time, and a value meant as
// milliseconds would block it for most of an hour); 3 otherwise.
float connectTimeLimit(float requestedSeconds);

fmx::errcode Phone_Version(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                           fmx::Data& result);
fmx::errcode Phone_Connect(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                           fmx::Data& result);
fmx::errcode Phone_Disconnect(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                              fmx::Data& result);
fmx::errcode Phone_Dial(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                        fmx::Data& result);
fmx::errcode Phone_Answer(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                          fmx::Data& result);
fmx::errcode Phone_Reject(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                          fmx::Data& result);
fmx::errcode Phone_HangUp(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                          fmx::Data& result);
fmx::errcode Phone_SetScriptEvent(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                                  fmx::Data& result);
fmx::errcode Phone_Get(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                       fmx::Data& result);
fmx::errcode Phone_Set(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                       fmx::Data& result);
fmx::errcode Phone_RawCommand(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                              fmx::Data& result);
fmx::errcode Phone_SetScriptRawEvent(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                                     fmx::Data& result);

// Call-control services: the device first, then the number, digits, state or forwarding type and
// number the request needs.
fmx::errcode Phone_Consult(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                           fmx::Data& result);
fmx::errcode Phone_Alternate(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                             fmx::Data& result);
fmx::errcode Phone_Reconnect(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                             fmx::Data& result);
fmx::errcode Phone_Conference(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                              fmx::Data& result);
fmx::errcode Phone_Transfer(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                            fmx::Data& result);
fmx::errcode Phone_Deflect(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                           fmx::Data& result);
// state: 1 or "on", 0 or "off"; any other value gives -50 and sends nothing.
fmx::errcode Phone_SetDoNotDisturb(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                                   fmx::Data& result);
// type: "immediate", "busy" or "noAnswer" (any letter case); an empty number turns it off.
fmx::errcode Phone_SetForwarding(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                                 fmx::Data& result);
fmx::errcode Phone_SendDigits(fmx::int16 functionId, const fmx::ExprEnv& env, const fmx::DataVect& parameters,
                              fmx::Data& result);

} // namespace telvina
