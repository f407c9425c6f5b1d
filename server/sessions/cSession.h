// The session of one accepted connection: STLI requests from database clients, or one HTTP
// report from a desk phone (cPhoneReport), told apart by the beginning of each line.
//
// Threads: a session runs on one thread at a time: an accept loop's (a phone's whole report), a
// session loop pool's between its waits, or the caller's (communicate); its raw commands answer
// from threads of their own (cRawCommands). Everything here belongs to the thread that runs the
// step; services has locks of its own.
#pragma once

#include "cClientConnection.h"
#include "cLogBudget.h"
#include "cPhoneReport.h"
#include "cRawCommands.h"
#include "cServices.h"
#include "cSessionLoop.h"

#include "StliWords.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvina {

// The session of one connection, as steps that the session loop runs: each step handles what
// the peer has sent so far and says what it waits for next. The input that does not yet make a
// whole line (or body) stays with the session between steps.
class cSession : public cLoopTask {
public:
    // announce: a session of the listener's own, which logs its start in its first step, and turns
    // keep-alive on there with keepAlive. received: bytes already read from the connection.
    cSession(cServices& services, std::shared_ptr<cClientConnection> client, std::string address, std::string received,
             bool announce, bool keepAlive);

    int socket() const override { return connection.socket(); }
    // Answers requests until the peer leaves, says BYE or has sent its one HTTP request.
    st_Next resume(ePool pool, eWhy why) override;
    // Logs the end, waits for the raw commands still running, drops the connection's
    // subscriptions and its socket registration, and lets the last lines go out.
    void end() override;

private:
    // handshake counts toward the first line's time, so a peer that stalls in the TLS handshake
    // costs no more than one that stalls in its first line.
    enum class ePhase : uint8_t { opening, handshake, firstLine, lines, httpHeaders, httpBody, ending };

    using Handler = bool (cSession::*)(const std::string& line); // false ends the session
    struct st_Route {
        std::string_view prefix;
        Handler handler;
        bool deviceCommand = false; // its words go to the phone registry
        bool waits = false;         // it may wait for a phone, so it runs on the waits pool
    };
    // Checked in this order; the first prefix that begins the line decides.
    static const std::vector<st_Route>& routes();

    st_Next step(eWhy why);
    // The first step of an announced session.
    void open();
    // A handshake step: nothing when it is done, else what to wait for.
    std::optional<st_Next> handshake();
    // Sets up what requests need (the event filter); before the first line.
    void beginRequests();
    // Handles what has come and reads more until the socket has nothing more; then waits for it.
    st_Next serve();
    // Handles every whole line (or the body) of the input; what comes next when the session must
    // not read on now (it ends, or its next line must run on the waits pool).
    std::optional<st_Next> takeInput();
    // The next whole line of the input, with CR LF; nothing while it is not complete, or when it
    // has grown beyond the limit (then tooLong).
    std::optional<std::string> takeLine();
    // Reads once, into the input; done (got bytes) also when the budget was passed meanwhile.
    cClientConnection::eIo readMore(std::size_t& got);
    // A pause while the memory budget is passed and this session's input grew; nothing otherwise.
    std::optional<st_Next> memoryPause();
    // What the session waits for next: the socket, within the time limit of its phase.
    st_Next park(cClientConnection::eIo wanted);
    // The time limit of the current phase; none for an STLI session without an idle limit.
    std::optional<Clock::time_point> deadline() const;
    // The end of the session: on the waits pool when the end may wait, else at once.
    st_Next ending();
    bool endMayWait();
    // The input that is still to be handled.
    std::size_t buffered() const { return input.size() - consumed; }
    // Frees what the input holds once it is all handled.
    void releaseInput();
    // Logs why a time limit ended the session.
    void noteTimeUp();
    // Logs a peer that ended (or was ended) inside an HTTP request.
    void noteInputEnded();

    const st_Route* routeOf(const std::string& line) const;
    bool handleLine(const std::string& line, const st_Route* route);
    bool handle(const std::string& line, const st_Route* route);
    // False (and the refusal counted) when the peer may not speak STLI or read /metrics.
    bool admitsClientRequests();
    // Answers "error_ind LINKOUTOFSERVICE STLI", in plain text, so that the client can tell why.
    bool refusePlainStli();
    // False when this is an STLI line on the plain port and serverPlainStli is off.
    bool mayServeStli() const;
    bool reply(const std::string& text);
    void log(const std::string& message);
    void logIncoming(const std::string& line);
    // True when a line of level that the peer can cause at will may be written now: the log writes
    // that level, and the line is within the connection's log budget (which a flood of such lines
    // soon uses up, so the line is made only when it may go).
    bool mayLogNoisy(eLogLevel level);
    bool refuseControlCharacter(std::string_view command, const std::string& line);
    // Answers NOTALLOWED to a request outside the client's rights; nothing goes to a phone or the provider.
    bool refuseByRights(std::string_view command, std::string_view request, const st_RightsDecision& decision);
    // Nothing when the client's rights cover monitoring device (MonitorStart, MonitorResume,
    // SnapshotDevice); otherwise the refusal is answered and its result given.
    std::optional<bool> refusedMonitoring(stli::eCommand command, const std::string& device);
    void audit(const st_RightsDecision& decision, std::string_view request, std::string_view outcome);
    void auditRawReply(const st_RightsDecision& decision, const std::string& request, std::string_view reply,
                       int32_t httpStatus);

    bool hello(const std::string& line);
    bool rawCommand(const std::string& line);
    std::string rawCommandRefusal(cRawCommands::eStarted started) const;
    bool bye(const std::string& line);
    bool callControl(const std::string& line);
    bool monitorStart(const std::string& line);
    bool monitorStop(const std::string& line);
    bool monitorResume(const std::string& line);
    bool snapshotDevice(const std::string& line);
    bool unknown(const std::string& line);
    bool phoneGet(const std::string& line);
    bool phonePost(const std::string& line);

    bool isStliRoute(Handler handler) const;

    // The headers (and the body) of a phone's request come as the session reads on.
    void beginHttp(const std::string& line, cPhoneReport::eKind kind);
    // A header line; false when it was the blank line and the request has been answered.
    bool header(const std::string& line);
    // The body has come: the report takes it and answers.
    void answerPost();

    cServices& services;
    const bool keepAliveOn;
    const std::shared_ptr<cClientConnection> owned;
    cClientConnection& connection;
    std::string clientAddress;
    std::optional<st_Address> peer; // clientAddress, read
    st_SessionLimits limits;
    std::optional<bool> askedDeviceInformation; // what the session's hellos asked for
    bool countedAsClient = false;               // the session has sent an STLI line, so it counts as a client
    cRawCommands rawCommands;
    cLogBudget noisyLog;
    st_ClientIdentity identity; // the peer's address, and after the TLS handshake its certificate's name

    // Input, and where it stands: bytes before consumed are handled, and none before searched
    // (and after consumed) is a line feed.
    std::string input;
    std::size_t consumed = 0;
    std::size_t searched = 0;
    bool tooLong = false;
    std::optional<std::string> heldLine; // a line whose handler runs on the waits pool
    ePool pool = ePool::lines;           // the pool of the step under way
    ePhase phase;
    const Clock::time_point firstLineDeadline;
    std::optional<Clock::time_point> lineDeadline; // the idle limit's, while one is set
    std::optional<Clock::time_point> pausedSince;  // reading pauses for the memory budget
    cPhoneReport report;                           // the phone's request under way
};

} // namespace telvina
