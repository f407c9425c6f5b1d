// Call events to scripts: the dispatch of the lines an STLI server sends. Each received chunk is
// cut into lines at CR LF (a line that a chunk leaves unfinished waits for the rest), every line
// is offered to the raw-event patterns and then, by its first word, to the handler of its event,
// which queues the script set for the device and event kind with the event's data as parameter.
//
// Threads: NewMessagesReader and DisconnectReader run on the session's receive thread (the latter
// also on the host's thread when the host ends the session); they take the client's tablesMutex
// per line, before FMScript::schedulingMutex. attachEventDispatch runs on the host's thread.
#pragma once

#include "STPhone.h"

#include <cstddef>
#include <string>

// Event kinds, in the order that gives their numbers.
enum EventKind {
    kEventDisable = 0,
    kOnIncomingCall,
    kOnAnswerCall,
    kOnHangUp,
    kOnNotAnswerCall,
    kOnCalling,
    kOnQueuedCall,
    kOnDivertedCall,
    kOnFailedCall,
    kOnRAW,
    kEventKinds
};
// Stands for every event kind of a device when scripts are removed.
constexpr int kAllEvents = -1;
extern const char* gEventNames[kEventKinds];

// Call states of a monitored device.
constexpr int kStateIdle = 0;
constexpr int kStateOffered = 2;
constexpr int kStateInitiated = 65280;

// The longest unfinished line kept between chunks; a longer one is dropped up to its CR LF.
constexpr std::size_t kMaxPendingLine = 64 * 1024;

// Session callbacks (context: the STPhone). Both return 0.
int NewMessagesReader(const char* data, int length, void* phone);
// Forgets an unfinished line; scripts and tables stay as they are.
int DisconnectReader(const char* data, int length, void* phone);

// The parameter of a call-event script: device, CR, text, as native text with a locale of kind 1.
// The host's error code from storing it; 0 on success.
int CreateScriptParam(fmx::Data& data, const std::string& device, const std::string& text);

// Makes the dispatch the client's session callbacks and its way of clearing scripts at a
// goodbye. Host's thread; calling it again changes nothing.
void attachEventDispatch(STPhone& phone);
