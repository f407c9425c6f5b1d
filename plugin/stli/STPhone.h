// STPhone: the plug-in's STLI client, one per plug-in (gClient). It opens its socket session with
// the hello, sends the requests of the Phone_ functions, waits for each reply and turns the reply
// code into an error number, and keeps the devices it asked the server to monitor. It speaks in
// byte strings: the host's texts are converted by the plug-in shell.
//
// When the connection ends without disconnect, the reconnect thread opens it again by the same
// path as connect (same host, port, time limit and TLS settings; resuming every device), unless
// reconnecting is switched off; connect and disconnect stop it.
//
// Threads: the operations run on the host's thread. The session's receive thread runs the
// call-event dispatch attached through setEventHooks, which sets and tests the call states of the
// monitored devices (STMonitoredDevices has its own lock), and reports a lost connection. The
// reconnect thread holds sessionTurn for a whole attempt (open, hello, resume); a request of the
// host only tries to take it and, while an attempt holds it, fails at once as not connected, so
// the host never waits for the reconnect thread, and a request never lands amid a resume.
#pragma once

#include "SString.h"
#include "STMonitoredDevices.h"
#include "STReconnect.h"
#include "STSession.h"
#include "StliWords.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace telvina {

class STPhone {
public:
    // Request commands; the first seven, by number, and the last two are those this client sends.
    using Command = stli::eCommand;

    // Where the call-event dispatch attaches, each called with context. newMessage gets each
    // received chunk (receive thread); connectionLost the end of a connection (receive thread when
    // it drops on its own, the session's owner when the session is ended); clearScripts empties
    // the event-script table when disconnect says goodbye (host's thread). serverDisconnected gets
    // "host CR port CR reason" when a connection that was up ends without disconnect (receive
    // thread); serverReconnected "host CR port" when the reconnect thread has it back.
    struct st_EventHooks {
        STSession::Callback newMessage = nullptr;
        STSession::Callback connectionLost = nullptr;
        void (*clearScripts)(void* context) = nullptr;
        void (*serverDisconnected)(const std::string& text, void* context) = nullptr;
        void (*serverReconnected)(const std::string& text, void* context) = nullptr;
        void* context = nullptr;
    };

    STPhone();
    ~STPhone(); // ends the session (joining its receive thread) before the tables go

    // Opens a session to host:port within the seconds and says hello, asking for numbered events.
    // A session that is still open is dropped first, without goodbye, followed by a pause of
    // responseTimeout. After a successful hello every device still in monitoredDevices is
    // monitored again: by a server that numbers events, resumed from the last number seen (0 when
    // its epoch changed) and then asked for its snapshot; one the server refuses is forgotten. A
    // hello that fails ends the session again. Returns the session's error or the hello's result.
    // Stops the reconnect thread first; a success starts it, waiting for a loss.
    int connect(const SString& host, const SString& port, float timeout);
    // Stops all monitoring, removes every event script, says goodbye and ends the session itself,
    // whatever the server answers: afterwards the client is disconnected. Once a request has gone
    // unanswered the rest are not sent. The result is that of closing the socket (0 when there
    // was none); sends nothing when not connected.
    // Stops the reconnect thread first.
    int disconnect();
    // False while the reconnect thread opens and resumes the session.
    bool isConnected() const { return session.isConnected() && !resuming; }
    // Reconnecting after a lost connection, on by default.
    void setReconnect(bool on) { reconnector.setEnabled(on); }
    bool reconnects() const { return reconnector.enabled(); }
    // True while disconnect ends the session, from the moment it has stopped monitoring (any
    // thread: the dispatch gives up its lines then, so it never holds up the goodbye).
    bool sessionEnding() const { return leaving || session.ending(); }

    // Devices, numbers and commands holding a CR or LF are refused with -50 before anything is
    // sent: they would add further lines to the conversation. A server that numbers events is
    // asked for the snapshot of a device whose monitoring starts.
    int monitorPhone(const SString& device);
    int stopAllMonitoring();
    // An empty number is refused with -50 as well.
    int dial(const SString& device, const SString& number);
    int answer(const SString& device);
    // Refuses the ringing call the way hangup ends one: "ClearConnection <device>".
    int reject(const SString& device);
    int hangup(const SString& device);
    // Sends the text as the whole line and takes the first reply line that follows.
    int rawCommand(const SString& text);

    // Call-control services on a call of the device. Like dial, each monitors the device first
    // (the server takes call control only from a client that monitors it) and gives the reply to
    // its one request; an empty number or digit string is refused with -50 and nothing is sent.
    // consult holds the call and dials the number (ConsultationCall); alternate swaps the held
    // and the active call (AlternateCall); reconnectCall ends the active call and takes back the
    // held one (ReconnectCall); conference joins them (ConferenceCall).
    int consult(const SString& device, const SString& number);
    int alternate(const SString& device);
    int reconnectCall(const SString& device);
    int conference(const SString& device);
    // A single-step transfer of the call to the number (SingleStepTransfer), and the ringing call
    // sent on to the number (DeflectCall).
    int transfer(const SString& device, const SString& number);
    int deflect(const SString& device, const SString& number);
    // SetDoNotDisturb <device> on|off.
    int setDoNotDisturb(const SString& device, bool on);
    // SetForwarding <device> <type> <number>, or "off" for an empty number. An empty type is
    // refused with -50; any other goes as it is, for the server to judge.
    int setForwarding(const SString& device, const SString& type, const SString& number);
    // GenerateDigits <device> <digits>: tones sent on the device's call.
    int sendDigits(const SString& device, const SString& digits);

    // Sends one request line and waits responseTimeout for its reply.
    int sendSTLIWaitReply(Command command, const SString& argument);
    // Error number of a reply code word; unknown words give 2446.
    static int readErrorMsg(std::string_view word);

    // The session's log and the chunks not yet read (session line breaks kept), and the monitored
    // devices, each followed by a CR.
    SString logText();
    SString newMessagesText();
    SString monitoredDevicesText();

    // TLS for the next connect (the "serverTls..." options). A TLS failure makes connect return
    // STls::kTlsFailed, with its reason in tlsFailure.
    void setTlsOptions(const st_TlsOptions& options) { session.setTlsOptions(options); }
    st_TlsOptions getTlsOptions() const { return session.getTlsOptions(); }
    std::string tlsFailure() const { return session.tlsFailure(); }
    // The reason, in words, of the latest failure if it gave this number ("Connection refused",
    // "the server refuses plain connections: use TLS"); empty otherwise. Forgets the reason, so
    // that it never explains a later outcome.
    std::string takeFailureReason(int number);

    float getResponseTimeout() const { return responseTimeout; }
    int setResponseTimeout(float seconds);
    float getCommunicationDelay() const { return communicationDelay; }
    int setCommunicationDelay(float seconds);

    // Host's thread, before the first connect.
    void setEventHooks(const st_EventHooks& hooks);

    // The devices asked for, with their call states: the dispatch's view of them.
    STMonitoredDevices& monitoredDevices() { return devices; }

private:
    // Kind of the request a reply is awaited for: a command number, or any reply for raw lines.
    static constexpr int kAnyReply = -1;

    // The host's turn at the session: not held (and the request fails as not connected) while the
    // reconnect thread has it.
    std::unique_lock<std::recursive_mutex> hostTurn() { return {sessionTurn, std::try_to_lock}; }
    // The session's opening, hello and resume, shared by connect and the reconnect thread; the
    // caller holds sessionTurn.
    int openSession(const SString& host, const SString& port, float timeout);
    // One attempt of the reconnect thread; true when the session is open again.
    bool reconnectOnce();
    // The lost callback of the session (receive thread).
    static int sessionLost(const char* data, int length, void* phone);
    // "host CR port" of the latest connect.
    std::string serverText() const;
    // A session just opened is up; one that has ended already is reported lost at once.
    void connectionUp();
    st_EventHooks hooks() const;
    // Monitors the device and sends "command device arguments"; the arguments are not empty.
    int monitoredRequest(Command command, const SString& device, const SString& arguments);
    // As monitoredRequest, -50 when the one argument is empty.
    int requestWithArgument(Command command, const SString& device, const SString& argument);
    // reply, when given, receives the reply line.
    int sendLine(int expected, const std::string& line, std::string* reply = nullptr);
    int waitAndCheckReply(int expected, float seconds, std::string* reply = nullptr);
    static bool findReplyLine(int expected, std::string_view received, bool startsMidLine, std::string& reply);
    static bool isReplyTo(int expected, std::string_view line);
    void monitorAgain();
    // Asks a server that numbers events for the calls device has now (SnapshotDevice).
    void askSnapshot(const std::string& device);
    // Keeps the reason of a failure and returns its number.
    int fail(int number, std::string reason);
    // The failure of a hello, with the reason the server's answer (or its silence) gives.
    int helloFailed(int hello);

    // Set by the host's thread, read by whichever thread holds sessionTurn.
    std::atomic<float> communicationDelay{0.1f};
    std::atomic<float> responseTimeout{3.0f};
    // Guarded by sharedLock: written by the host's thread, read by the receive and reconnect
    // threads. The target is that of the latest connect, which reconnecting reuses.
    mutable std::mutex sharedLock;
    st_EventHooks eventHooks;
    SString targetHost, targetPort;
    float targetTimeout = 0;
    // Written by whichever thread holds sessionTurn, taken by the host's thread.
    struct st_Failure {
        int number = 0;
        std::string reason;
    } lastFailure;
    std::mutex failureLock; // guards lastFailure

    // Whoever uses the session holds this: the host's thread per request, the reconnect thread per
    // attempt. Recursive, so that a request made of requests (a dial monitors first) takes it once.
    std::recursive_mutex sessionTurn;
    // Guarded by sessionTurn: the epoch of the server's event numbers, from the latest hello
    // (empty: it numbers none).
    std::string serverEpoch;
    // The reconnect thread opens and resumes the session (read by any thread).
    std::atomic<bool> resuming{false};
    // A connection is up that has not been reported lost: only its end runs onServerDisconnected.
    std::atomic<bool> announcedUp{false};
    // disconnect is past stopping the monitoring (read by any thread).
    std::atomic<bool> leaving{false};
    STMonitoredDevices devices;
    STSession session;       // its receive thread ends before the devices go
    STReconnect reconnector; // last: stopped first, before the session it uses
};

// The plug-in's one STLI client, from load to unload.
extern STPhone gClient;

} // namespace telvina
