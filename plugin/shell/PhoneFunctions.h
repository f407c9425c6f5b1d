// The database-facing functions that the plug-in registers with the host, one per entry (the
// same function serves the calculation function and its script step). Called by the host on its
// own thread, without gMutex.
#pragma once

#include "FMXExprEnv.h"

// The error number of the most recent function call; host's thread only.
extern int g_LastErrorCode;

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
fmx::errcode Phone_SetScriptRawEvent(fmx::int16 functionId, const fmx::ExprEnv& env,
                                     const fmx::DataVect& parameters, fmx::Data& result);
