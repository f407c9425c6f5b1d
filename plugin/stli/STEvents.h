// Call events to scripts: the dispatch of the lines an STLI server sends. Each received chunk is
// cut into lines at CR LF (a line that a chunk leaves unfinished waits for the rest), every line
// is offered to the raw-event patterns and then, read as an event line (StliEvents.h), to the
// handler of its event, which queues the script set for the device and event kind with the
// event's data as parameter.
//
// Threads: newMessages and connectionLost run on the session's receive thread (the latter also on
// the host's or the reconnect thread when either ends the session), serverEvent on the receive
// thread (a loss) or the reconnect thread (a return); the event-table and pattern operations and
// attach run on the host's thread. mutex guards the event table, the pending line and the
// raw-event patterns; it is taken per line, before the monitored devices' lock and
// FMScript::schedulingMutex, and never while a request waits for its reply.
#pragma once

#include "FMScript.h"
#include "FMXData.h"
#include "FMXText.h"
#include "SMutex.h"
#include "SString.h"
#include "STPhone.h"
#include "StliEvents.h"

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace telvina {

class FMString;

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
    // The connection to the server: their scripts run whatever device they were set for, and
    // setting them starts no monitoring.
    kOnServerDisconnected,
    kOnServerReconnected,
    // Call-control services: a conference made, a ringing call deflected, do not disturb and
    // forwarding switched.
    kOnConference,
    kOnDeflect,
    kOnDoNotDisturb,
    kOnForwarding,
    kEventKinds
};
// Stands for every event kind of a device when scripts are removed.
constexpr int kAllEvents = -1;
extern const char* gEventNames[kEventKinds];

// Call states of a monitored device.
constexpr int kStateIdle = 0;
constexpr int kStateOffered = 2;
constexpr int kStateConnected = 3; // answered: a snapshot that shows the call runs no script again
constexpr int kStateInitiated = 65280;

// The longest unfinished line kept between chunks; a longer one is dropped up to its CR LF.
constexpr std::size_t kMaxPendingLine = 64 * 1024;

class STEventDispatch {
public:
    // Works on the phone's monitored devices; the phone is only referred to until attach.
    explicit STEventDispatch(STPhone& phone) : phone(phone) {}
    STEventDispatch(const STEventDispatch&) = delete;
    STEventDispatch& operator=(const STEventDispatch&) = delete;

    // Makes this dispatch the phone's session callbacks and its way of clearing scripts at a
    // goodbye. Host's thread; calling it again changes nothing.
    void attach();

    // Receive side. One received chunk; the end of a connection, which forgets an unfinished line
    // (scripts and tables stay as they are).
    void newMessages(std::string_view chunk);
    void connectionLost();
    // Runs the scripts of a server event (kOnServerDisconnected or kOnServerReconnected) of every
    // device, each with the device, a CR and the text as parameter. Receive or reconnect thread.
    void serverEvent(int kind, const std::string& text);

    // Host's thread. Adds a script for a device and event kind; a device's first script also
    // starts monitoring it, and the result is then that of monitorPhone.
    int installEvent(const SString& device, int event, const fmx::Text& name, const fmx::Text& file);
    // Empty device: every script; event -1: all of the device's scripts; else those of the event.
    int removeEvent(const SString& device, int event);
    // Sets (both given) or removes raw-event patterns by which of pattern and script name is empty.
    // -50 for a pattern that is not a valid regular expression; 2422 for setting one in a build
    // without patterns.
    int processRawEvent(const FMString& pattern, const FMString& scriptName, const fmx::Text& file);

private:
    std::vector<std::string> completeLines(std::string_view chunk);
    // Offers one line to the raw patterns, then fires its call event.
    void handleLine(const std::string& line);
    void msgInitiated(const stli::cEventLine& event);
    void msgEstablished(const stli::cEventLine& event);
    void msgDelivered(const stli::cEventLine& event);
    void msgConnCleared(const stli::cEventLine& event);
    void msgEventNumber(const stli::cEventLine& event);
    void msgSnapshot(const stli::cEventLine& event);
    // Queued, Diverted and Failed: every word from the device on is the event text.
    void fireWithWholeLine(const stli::cEventLine& event, int kind);
    // A Diverted line fires onDivertedCall, and onDeflect too when its cause says the call was
    // redirected.
    void msgDiverted(const stli::cEventLine& event);
    // The fields, in order, each on a line of its own (the parties one per line) are the event
    // text; a line that lacks one fires nothing.
    void fireWithFields(const stli::cEventLine& event, int kind, std::initializer_list<stli::eField> fields);
    // The first script stored for the device and event, or null.
    FMScript* findEvent(const std::string& device, int event);
    // Queues the first script of the device and event with the device, a CR and text as parameter.
    void callEvent(const std::string& device, int event, const std::string& text);

    STPhone& phone;
    mutable SMutex mutex;
    // Device -> event kind -> scripts, in the order they were added. Guarded by mutex.
    std::map<std::string, std::multimap<int, FMScript>> eventScripts;
    // The received text after the last CR LF, kept until its line is complete, and whether the
    // rest of an overlong line is being skipped. Guarded by mutex.
    std::string pendingLine;
    bool discardingLine = false;
};

// The plug-in's one dispatch, for gClient, from load to unload.
extern STEventDispatch gCallEvents;

// Session callbacks (context: the STEventDispatch). Both return 0.
int NewMessagesReader(const char* data, int length, void* dispatch);
int DisconnectReader(const char* data, int length, void* dispatch);

// The parameter of a call-event script: device, CR, text, as native text with a locale of kind 1.
// The host's error code from storing it; 0 on success.
int CreateScriptParam(fmx::Data& data, const std::string& device, const std::string& text);

} // namespace telvina
