// STPhone: the plug-in's STLI client, one per plug-in (gServer). It opens its socket session with
// the hello, sends the requests of the Phone_ functions, waits for each reply and turns the reply
// code into an error number, and keeps the devices it asked the server to monitor.
//
// Threads: every operation runs on the host's thread. The session's receive thread runs the
// call-event dispatch attached through setEventHooks, which reads and writes the call states in
// monitoredDevices (and the event-script table that the dispatch keeps beside it) under
// tablesMutex. Lock order: tablesMutex before FMScript::schedulingMutex, never the other way, and
// no lock is held while a request waits for its reply.
#pragma once

#include "FMScript.h"
#include "FMXData.h"
#include "FMXText.h"
#include "SMutex.h"
#include "SString.h"
#include "STalk.h"
#include "StliEvents.h"
#include "StliWords.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

class FMString;

class STPhone {
public:
    // Request commands; the first seven, by number, are those this client sends.
    using Command = stli::eCommand;

    // Where the call-event dispatch attaches (context: this STPhone). newMessage gets each received
    // chunk (receive thread); connectionLost the end of a connection (receive thread when it drops
    // on its own, host's thread when the session is ended); clearScripts empties the event-script
    // table when disconnect says goodbye (host's thread).
    struct st_EventHooks {
        STalk::Callback newMessage = nullptr;
        STalk::Callback connectionLost = nullptr;
        void (*clearScripts)(STPhone& phone) = nullptr;
    };

    STPhone() = default;
    ~STPhone(); // ends the session (joining its receive thread) before the tables go

    // Opens a session to host:port within the seconds and says hello. A session that is still
    // open is dropped first, without goodbye, followed by a pause of responseTimeout. After a
    // successful hello every device still in monitoredDevices is monitored again; one the server
    // refuses is forgotten. Returns the session's error or the hello's result.
    int connect(const fmx::Text& host, const fmx::Text& port, float timeout);
    int connect(const SString& host, const SString& port, float timeout);
    // Stops all monitoring, removes every event script and says goodbye; the server then ends
    // the connection. 0 when not connected.
    int disconnect();
    bool isConnected() const { return session.isConnected(); }

    // Devices, numbers and commands holding a CR or LF are refused with -50 before anything is
    // sent: they would add further lines to the conversation.
    int monitorPhone(const SString& device);
    int stopAllMonitoring();
    int dial(const SString& device, const fmx::Text& number);
    // An empty number is refused with -50 as well.
    int dial(const SString& device, const SString& number);
    int answer(const SString& device);
    // Refuses the ringing call the way hangup ends one: "ClearConnection <device>".
    int reject(const SString& device);
    int hangup(const SString& device);
    // Sends the text as the whole line and takes the first reply line that follows.
    int rawCommand(const fmx::Text& text);
    int rawCommand(const SString& text);

    // Sends one request line and waits responseTimeout for its reply.
    int sendSTLIWaitReply(Command command, const SString& argument);
    // Error number of a reply code word; unknown words give 2446.
    static int readErrorMsg(std::string_view word);

    // Texts for the host, with CR line breaks, written into result with its own locale.
    void getLog(fmx::Data& result);
    void getNewMessages(fmx::Data& result);
    void getMonitoredDevices(fmx::Data& result);
    // The same texts as byte strings (session line breaks kept; each device followed by a CR).
    SString logText();
    SString newMessagesText();
    SString monitoredDevicesText();

    // TLS for the next connect (the "serverTls..." options). A TLS failure makes connect return
    // STls::kTlsFailed, with its reason in tlsFailure.
    void setTlsOptions(const st_TlsOptions& options) { session.setTlsOptions(options); }
    const st_TlsOptions& getTlsOptions() const { return session.getTlsOptions(); }
    std::string tlsFailure() const { return session.tlsFailure(); }

    float getResponseTimeout() const { return responseTimeout; }
    int setResponseTimeout(float seconds);
    float getCommunicationDelay() const { return communicationDelay; }
    int setCommunicationDelay(float seconds);

    // Host's thread, before the first connect.
    void setEventHooks(const st_EventHooks& hooks);

    // Guards monitoredDevices and the event-script table (see the lock order above).
    SMutex tablesMutex;
    // Device number -> call state (0 when monitoring starts). Guarded by tablesMutex; host's thread
    // and the receive thread's dispatch.
    std::map<std::string, int> monitoredDevices;

    // Call events (STEvents.cpp). Host's thread; each takes tablesMutex for its table change and
    // none holds it while a request waits.
    // Adds a script for a device and event kind; a device's first script also starts monitoring
    // it, and the result is then that of monitorPhone.
    int installEvent(const SString& device, int event, const fmx::Text& name, const fmx::Text& file);
    // Empty device: every script; event -1: all of the device's scripts; else those of the event.
    int removeEvent(const SString& device, int event);
    // Sets (both given) or removes raw-event patterns by which of pattern and script name is empty.
    // -50 for a pattern that is not a valid regular expression.
    int processRawEvent(const FMString& pattern, const FMString& scriptName, const fmx::Text& file);

    // The receive side; callers hold tablesMutex.
    // The first script stored for the device and event, or null.
    FMScript* findEvent(const std::string& device, int event);
    // Queues the first script of the device and event with the device, a CR and text as parameter.
    int callEvent(const std::string& device, int event, const std::string& text);
    // Offers one line to the raw patterns, then fires its call event.
    void handleLine(const std::string& line);
    void msgInitiated(const stli::cEventLine& event);
    void msgEstablished(const stli::cEventLine& event);
    void msgDelivered(const stli::cEventLine& event);
    void msgConnCleared(const stli::cEventLine& event);
    void msgQueued(const stli::cEventLine& event);
    void msgDiverted(const stli::cEventLine& event);
    void msgFailed(const stli::cEventLine& event);

    // Device -> event kind -> scripts, in the order they were added. Guarded by tablesMutex.
    std::map<std::string, std::multimap<int, FMScript>> eventScripts;
    // The received text after the last CR LF, kept until its line is complete, and whether the
    // rest of an overlong line is being skipped. Guarded by tablesMutex; receive thread, and the
    // end of a connection.
    std::string pendingLine;
    bool discardingLine = false;

private:
    // Kind of the request a reply is awaited for: a command number, or any reply for raw lines.
    static constexpr int kAnyReply = -1;

    int sendLine(int expected, const std::string& line);
    int waitAndCheckReply(int expected, float seconds);
    static bool findReplyLine(int expected, std::string_view received, bool startsMidLine, std::string& reply);
    static bool isReplyTo(int expected, std::string_view line);
    void monitorAgain();
    bool isMonitored(const std::string& device);

    // Host's thread only.
    float communicationDelay = 0.1f;
    float responseTimeout = 3.0f;
    st_EventHooks eventHooks;
    STalk session;
};

// The plug-in's one STLI client, from load to unload.
extern STPhone gServer;
