// The Phone_ functions through the loaded plug-in against a scripted STLI server: parameters,
// what each sends, options, and the last error.
#include "PhoneFunctions.h"
#include "PluginSession.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telvina {

using namespace std::chrono_literals;
using shelltest::Lines;
using shelltest::PeerSession;
using telvina::test::say;

namespace {

// Lines the peer received after the hello.
Lines requests(PeerSession& session) {
    Lines all = session.peer.lines();
    // Skips the hello only if something has arrived; on an empty list begin() + 1 would lie past
    // the end.
    return Lines(all.begin() + (all.empty() ? 0 : 1), all.end());
}

TEST(PhoneFunctions, TooFewParametersGiveWrongParameterAndSendNothing) {
    // Functions that return an error code answer with -50 as an ordinary value. Phone_Get and
    // Phone_Set return an option's value, so for them the evaluation itself fails, shown as "!
    // -50".
    const std::pair<const char*, const char*> cases[] = {
        {"Phone_Connect(\"127.0.0.1\")", "-50"},
        {"Phone_Dial(\"201\")", "-50"},
        {"Phone_Answer", "-50"},
        {"Phone_Answer()", "-50"},
        {"Phone_Reject", "-50"},
        {"Phone_HangUp", "-50"},
        {"Phone_SetScriptEvent(\"201\"; \"onHangUp\")", "-50"},
        {"Phone_RawCommand", "-50"},
        {"Phone_SetScriptRawEvent(\"Held.*\")", "-50"},
        {"Phone_Get", "! -50"},
        {"Phone_Get()", "! -50"},
        {"Phone_Set(\"serverResponseTimeout\")", "! -50"},
    };
    PeerSession session;
    for (const auto& [calculation, expected] : cases) {
        // A successful call first, so that the -50 read from lastError below comes from this case
        // and is not left over from the one before.
        ASSERT_EQ(session.plugin.calc("Phone_Set(\"serverResponseTimeout\"; 3)"), "3");
        EXPECT_EQ(session.plugin.calc(calculation), expected) << calculation;
        EXPECT_EQ(session.plugin.calc("Phone_Get(\"lastError\")"), "-50") << calculation;
    }
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"serverStatus\")"), "\"connected\"");
    // Without the hello the list has to be empty: the parameters are checked before anything goes
    // to the server.
    EXPECT_EQ(requests(session), Lines{});
}

// The request names behind the call-control functions; answerServices makes the peer confirm each
// of them.
const char* const kServiceCommands[] = {"ConsultationCall", "AlternateCall",      "ReconnectCall",
                                        "ConferenceCall",   "SingleStepTransfer", "DeflectCall",
                                        "SetDoNotDisturb",  "SetForwarding",      "GenerateDigits"};

// A session whose peer takes every call-control service as the server does once the phone has
// confirmed it.
void answerServices(PeerSession& session) {
    // The reply repeats the command's own name after SUCCESS, the same form in which the error
    // replies further down name their request.
    for (const char* command : kServiceCommands)
        session.peer.on(command, {say(std::string("error_ind SUCCESS ") + command + "\r\n")});
}

TEST(PhoneFunctions, EachFunctionSendsItsRequest) {
    struct st_Case {
        const char* calculation;
        Lines sent;
    };
    // The cases share one session and depend on their order. The first one starts the monitor for
    // 201, so later requests for 201 go out without a MonitorStart, while 305 is new in the last
    // case and gets its own.
    const st_Case cases[] = {
        {"Phone_Dial(\"201\"; \"555\")", {"MonitorStart 201", "MakeCall 201 555"}},
        {"Phone_Dial(201; \"+49 30 1\")", {"MakeCall 201 +49 30 1"}},
        {"Phone_Answer(\"201\")", {"AnswerCall 201"}},
        {"Phone_HangUp(201)", {"ClearConnection 201"}},
        {"Phone_Reject(\"201\")", {"ClearConnection 201"}},
        {"Phone_RawCommand(\"MonitorStart 202\")", {"MonitorStart 202"}},
        // The call-control services, each once the device is monitored.
        {"Phone_Consult(\"201\"; \"303\")", {"ConsultationCall 201 303"}},
        {"Phone_Alternate(201)", {"AlternateCall 201"}},
        {"Phone_Reconnect(\"201\")", {"ReconnectCall 201"}},
        {"Phone_Conference(\"201\")", {"ConferenceCall 201"}},
        {"Phone_Transfer(\"201\"; \"303\")", {"SingleStepTransfer 201 303"}},
        {"Phone_Deflect(\"201\"; 304)", {"DeflectCall 201 304"}},
        {"Phone_SetDoNotDisturb(\"201\"; 1)", {"SetDoNotDisturb 201 on"}},
        {"Phone_SetDoNotDisturb(\"201\"; 0)", {"SetDoNotDisturb 201 off"}},
        {"Phone_SetDoNotDisturb(\"201\"; \"ON\")", {"SetDoNotDisturb 201 on"}},
        {"Phone_SetDoNotDisturb(\"201\"; \"Off\")", {"SetDoNotDisturb 201 off"}},
        {"Phone_SetDoNotDisturb(\"201\"; \"1\")", {"SetDoNotDisturb 201 on"}},
        {"Phone_SetForwarding(\"201\"; \"immediate\"; \"555\")", {"SetForwarding 201 immediate 555"}},
        {"Phone_SetForwarding(\"201\"; \"NOANSWER\"; 556)", {"SetForwarding 201 noAnswer 556"}},
        {"Phone_SetForwarding(\"201\"; \"Busy\"; \"\")", {"SetForwarding 201 busy off"}},
        // A type this client does not know goes as it is: the server judges it.
        {"Phone_SetForwarding(\"201\"; \"always\"; \"557\")", {"SetForwarding 201 always 557"}},
        {"Phone_SendDigits(\"201\"; \"12*#\")", {"GenerateDigits 201 12*#"}},
        {"Phone_SendDigits(\"305\"; 42)", {"MonitorStart 305", "GenerateDigits 305 42"}},
    };
    PeerSession session;
    answerServices(session);
    // Counts the requests already checked. The peer's list only grows, so the lines from this
    // index on are those the current calculation sent.
    std::size_t seen = 0;
    for (const st_Case& c : cases) {
        EXPECT_EQ(session.plugin.calc(c.calculation), "0") << c.calculation;
        const Lines all = requests(session);
        EXPECT_EQ(Lines(all.begin() + static_cast<long>(seen), all.end()), c.sent) << c.calculation;
        seen = all.size();
    }
    // Every device is followed by a carriage return, the last one too. 202 is missing although a
    // raw command started its monitor: raw commands are not tracked, so the disconnect below does
    // not stop it either.
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"monitoredDevices\")"), R"("201\r305\r")");
    EXPECT_EQ(session.plugin.calc("Phone_Disconnect"), "0");
    const Lines all = requests(session);
    // The monitors are stopped in the order of the list, and BYE comes last.
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(seen), all.end()),
              (Lines{"MonitorStop 201", "MonitorStop 305", "BYE"}));
}

TEST(PhoneFunctions, CallControlServicesRefuseMissingValuesAndSendNothing) {
    // Covers values that are missing, empty or neither on nor off. The last two contain a line
    // break, which would end the request early and make the server read the remainder as a second
    // command, such as MonitorStop 201.
    const char* const cases[] = {
        "Phone_Consult(\"201\")",
        "Phone_Consult(\"201\"; \"\")",
        "Phone_Alternate",
        "Phone_Reconnect",
        "Phone_Conference()",
        "Phone_Transfer(\"201\")",
        "Phone_Transfer(\"201\"; \"\")",
        "Phone_Deflect(\"201\")",
        "Phone_Deflect(\"201\"; \"\")",
        "Phone_SetDoNotDisturb(\"201\")",
        "Phone_SetDoNotDisturb(\"201\"; 2)",
        "Phone_SetDoNotDisturb(\"201\"; \"yes\")",
        "Phone_SetDoNotDisturb(\"201\"; \"\")",
        "Phone_SetForwarding(\"201\"; \"busy\")",
        "Phone_SetForwarding(\"201\"; \"\"; \"555\")",
        "Phone_SendDigits(\"201\")",
        "Phone_SendDigits(\"201\"; \"\")",
        "Phone_Transfer(\"201\"; \"303\\r\\nMonitorStop 201\")",
        "Phone_SetForwarding(\"201\"; \"busy\\r\\nBYE\"; \"\")",
    };
    PeerSession session;
    // The peer would confirm every one of these services, so a -50 below can only come from the
    // plug-in itself.
    answerServices(session);
    for (const char* calculation : cases) {
        EXPECT_EQ(session.plugin.calc(calculation), "-50") << calculation;
        EXPECT_EQ(session.plugin.calc("Phone_Get(\"lastErrorMessage\")"), "\"Wrong parameter\"") << calculation;
    }
    // Not even a MonitorStart for 201 may appear, so the values have to be checked before the
    // device is monitored.
    EXPECT_EQ(requests(session), Lines{});
}

TEST(PhoneFunctions, OptionsAreReadAndSetByNameInAnyCase) {
    // The rows run in order on one session and build on each other. Phone_Set answers with the
    // value now in force: for inlineDocumentation only "off" in any case switches it off, so "no"
    // and an empty text both give "on". Reading lastError does not clear it, as the message read
    // after it still explains the same failure.
    const std::pair<const char*, const char*> cases[] = {
        {"Phone_Get(\"serverCommunicationDelay\")", "0"},
        {"Phone_Get(\"serverResponseTimeout\")", "3"},
        {"Phone_Set(\"serverResponseTimeout\"; 5)", "5"},
        {"Phone_Get(\"SERVERRESPONSETIMEOUT\")", "5"},
        {"Phone_Set(\"servercommunicationdelay\"; \"0.25\")", "0.25"},
        {"Phone_Get(\"serverCommunicationDelay\")", "0.25"},
        {"Phone_Set(\"inlineDocumentation\"; \"no\")", "\"on\""},
        {"Phone_Set(\"inlineDocumentation\"; \"OFF\")", "\"off\""},
        {"Phone_Get(\"InlineDocumentation\")", "\"off\""},
        {"Phone_Set(\"inlineDocumentation\"; \"\")", "\"on\""},
        {"Phone_Get(\"serverStatus\")", "\"connected\""},
        {"Phone_Get(\"monitoredDevices\")", "\"\""},
        {"Phone_Get(\"lastError\")", "0"},
        {"Phone_Get(\"lastErrorMessage\")", "\"\""}, // nothing to explain after a success
        {"Phone_Get(\"serverIP\")", "! -50"},
        {"Phone_Get(\"lastError\")", "-50"},
        {"Phone_Get(\"lastErrorMessage\")", "\"Wrong parameter\""},
        {"Phone_Get(\"serverPort\")", "! -50"},
        {"Phone_Set(\"serverIP\"; \"127.0.0.1\")", "! -50"},
        {"Phone_Set(\"lastError\"; 0)", "! -50"},
    };
    PeerSession session;
    for (const auto& [calculation, expected] : cases)
        EXPECT_EQ(session.plugin.calc(calculation), expected) << calculation;
}

// A value that is no time in seconds would silently become 0 (every later request timing out at
// once); it is refused and the option keeps what it held.
TEST(PhoneFunctions, TimingOptionsRefuseValuesThatAreNoSeconds) {
    PeerSession session;
    // Two values that no refused input could produce, so the checks after the loop would notice
    // any change to either option.
    ASSERT_EQ(session.plugin.calc("Phone_Set(\"serverResponseTimeout\"; 4)"), "4");
    ASSERT_EQ(session.plugin.calc("Phone_Set(\"serverCommunicationDelay\"; 0.5)"), "0.5");
    // These are pieces of calculation source: the quoted ones arrive as text, -1 as a number. They
    // stand for no number at all, trailing characters, a negative time, values that are not
    // finite, and 1e999, which is too large even for a double.
    const char* refused[] = {"\"abc\"", "\"\"", "\"5s\"", "-1", "\"-0.5\"", "\"inf\"", "\"nan\"", "\"1e999\""};
    for (const char* option : {"serverResponseTimeout", "serverCommunicationDelay"}) {
        for (const char* value : refused) {
            const std::string calculation = std::string("Phone_Set(\"") + option + "\"; " + value + ")";
            EXPECT_EQ(session.plugin.calc(calculation), "! -50") << calculation;
            EXPECT_EQ(session.plugin.calc("Phone_Get(\"lastError\")"), "-50") << calculation;
        }
    }
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"serverResponseTimeout\")"), "4");
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"serverCommunicationDelay\")"), "0.5");
    // Blanks around a number are accepted, and zero is a valid time; only values below it are
    // refused.
    EXPECT_EQ(session.plugin.calc("Phone_Set(\"serverResponseTimeout\"; \" 2.5 \")"), "2.5");
    EXPECT_EQ(session.plugin.calc("Phone_Set(\"serverCommunicationDelay\"; 0)"), "0");
}

TEST(PhoneFunctions, DialWithAnEmptyNumberIsRefusedAndSendsNothing) {
    PeerSession session;
    EXPECT_EQ(session.plugin.calc("Phone_Dial(\"302\"; \"\")"), "-50");
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"lastErrorMessage\")"), "\"Wrong parameter\"");
    // The number has to be checked before the monitor is started, or 302 would stay in this list
    // after a call that failed.
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"monitoredDevices\")"), "\"\"");
    EXPECT_EQ(requests(session), Lines{});
}

// A limit too long for the clock or for a float means waiting as long as it takes, not giving up
// at once.
TEST(PhoneFunctions, HugeResponseTimeLimitsStillWaitForTheReply) {
    PeerSession session;
    // The reply comes 50 ms late. A limit that collapsed to zero or below would give -3259 for the
    // time-out instead of 2436 for NOCALL.
    session.peer.on("AnswerCall", {say("error_ind NOCALL AnswerCall\r\n", 50ms)});
    // 1e20 fits a float and stays as it is. 1e300 fits a double but not a float, so it is held at
    // the largest float, shown as 3.402823e+38, and not refused like 1e999.
    const std::pair<const char*, const char*> cases[] = {
        {"\"1e20\"", "1e+20"},
        {"\"1e300\"", "3.402823e+38"},
    };
    for (const auto& [limit, shown] : cases) {
        EXPECT_EQ(session.plugin.calc(std::string("Phone_Set(\"serverResponseTimeout\"; ") + limit + ")"), shown);
        EXPECT_EQ(session.plugin.calc("Phone_Get(\"serverResponseTimeout\")"), shown);
        EXPECT_EQ(session.plugin.calc("Phone_Answer(\"201\")"), "2436") << limit;
    }
}

TEST(PhoneFunctions, LogAndNewMessagesCarryWhatTheServerSent) {
    PeerSession session;
    session.pushAndSync("Held 201 noCause 201\r\n");
    const std::string log = session.plugin.calc("Phone_Get(\"log\")");
    // The reply to the hello is in the log as well, so recording starts with the connection
    // itself.
    EXPECT_NE(log.find("error_ind SUCCESS STLI;Version=1"), std::string::npos) << log;
    // In printed answers a carriage return appears as a backslash and an r, so both this search
    // and the next look for the two printed characters.
    EXPECT_NE(log.find("Held 201 noCause 201\\r"), std::string::npos) << log;
    EXPECT_EQ(log.find("\\n"), std::string::npos) << log; // CR line breaks for the host
    session.pushAndSync("Retrieved 201 noCause 201\r\n");
    // The Held line was part of the log read above and must not show up again. The two replies
    // after Retrieved belong to the requests with which pushAndSync makes sure that the pushed
    // line has been handled.
    EXPECT_EQ(session.plugin.calc("Phone_Get(\"newMessages\")"),
              R"("Retrieved 201 noCause 201\rerror_ind SUCCESS Flush\rerror_ind SUCCESS Sync\r")");
}

TEST(PhoneFunctions, ReplyCodeBecomesTheResultAndTheLastError) {
    PeerSession session;
    // Only device 999 is refused. Other devices can still be monitored, so the calls for 201 get
    // as far as their own request and its error.
    session.peer.on("MonitorStart 999", {say("error_ind NODEVICE MonitorStart\r\n")});
    session.peer.on("AnswerCall", {say("error_ind NOCALL AnswerCall\r\n")});
    session.peer.on("ConferenceCall", {say("error_ind INVALIDDEVICEFEATURE ConferenceCall\r\n")});
    session.peer.on("SetForwarding", {say("error_ind INVALIDFORWARDINGFEATURE SetForwarding\r\n")});
    session.peer.on("GenerateDigits", {say("error_ind INVALPARAM GenerateDigits\r\n")});
    session.peer.on("DeflectCall", {say("error_ind UNAVAILABLEREQUEST DeflectCall\r\n")});
    // Each message row explains the row before it, so the order matters. A code may come from the
    // server's reply, as 2438 for INVALPARAM on the digits "12a", or from the plug-in, as 2420 for
    // a script name the file lacks: "Rin" is no match for Ring, but "RING" is, because case is
    // ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"Phone_Dial(\"999\"; \"555\")", "2431"},
        {"Phone_Get(\"lastError\")", "2431"},
        {"Phone_Get(\"lastErrorMessage\")", "\"STLI: No device\""},
        {"Phone_Get(\"monitoredDevices\")", "\"\""},
        {"Phone_Answer(\"201\")", "2436"},
        {"Phone_Get(\"lastErrorMessage\")", "\"STLI: No call\""},
        {"Phone_SetScriptEvent(\"999\"; \"onIncomingCall\"; \"Ring\")", "2431"},
        {"Phone_SetScriptEvent(\"201\"; \"onSomething\"; \"Ring\")", "2421"},
        {"Phone_Get(\"lastErrorMessage\")", "\"Wrong event name\""},
        {"Phone_SetScriptEvent(\"201\"; \"onIncomingCall\"; \"Rin\")", "2420"},
        {"Phone_SetScriptEvent(\"201\"; \"onIncomingCall\"; \"RING\")", "0"},
        {"Phone_SetScriptRawEvent(\"Held.*\"; \"Nothing\")", "2420"},
        {"Phone_Get(\"lastErrorMessage\")", "\"Wrong script name\""},
        {"Phone_Conference(\"201\")", "2441"},
        {"Phone_Get(\"lastErrorMessage\")", "\"STLI: Invalid device feature\""},
        {"Phone_SetForwarding(\"201\"; \"always\"; \"555\")", "2440"},
        {"Phone_Get(\"lastErrorMessage\")", "\"STLI: Invalid forwarding feature\""},
        {"Phone_SendDigits(\"201\"; \"12a\")", "2438"},
        {"Phone_Deflect(\"201\"; \"303\")", "2433"},
        {"Phone_Get(\"lastError\")", "2433"},
        {"Phone_Alternate(\"999\")", "2431"}, // not monitored: the service is not asked for
    };
    for (const auto& [calculation, expected] : cases)
        EXPECT_EQ(session.plugin.calc(calculation), expected) << calculation;
    const Lines sent = requests(session);
    // The monitor for 999 is refused first, and its 2431 becomes the result; the service request
    // must then not follow.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "AlternateCall 999"), 0);
    // The script of a device the server refused stays and still runs on an incoming call.
    EXPECT_EQ(session.scriptsFor("Delivered 999 newCall 999 555 999\r\n"), Lines{R"(Ring "999\r555\r999\r999")"});
}

TEST(PhoneFunctions, FunctionsNeedingTheServerReportNotConnected) {
    // A plug-in with no peer and no Phone_Connect, so it is disconnected from the start.
    shelltest::PluginSession plugin;
    // Three rows do not fail: a disconnect with nothing to end, a script for raw lines, which is
    // only stored, and the status. A script for a device event does report -3256, because it needs
    // a monitor on the server.
    const std::pair<const char*, const char*> cases[] = {
        {"Phone_Dial(\"201\"; \"555\")", "-3256"},
        {"Phone_Get(\"lastErrorMessage\")", "\"Socket is not connected\""},
        {"Phone_Answer(\"201\")", "-3256"},
        {"Phone_RawCommand(\"BYE\")", "-3256"},
        {"Phone_Reject(\"201\")", "-3256"},
        {"Phone_Consult(\"201\"; \"303\")", "-3256"},
        {"Phone_Conference(\"201\")", "-3256"},
        {"Phone_SetDoNotDisturb(\"201\"; 1)", "-3256"},
        {"Phone_SetForwarding(\"201\"; \"busy\"; \"\")", "-3256"},
        {"Phone_SendDigits(\"201\"; \"1\")", "-3256"},
        {"Phone_Disconnect", "0"},
        {"Phone_SetScriptRawEvent(\"Held.*\"; \"Raw A\")", "0"},
        {"Phone_SetScriptEvent(\"201\"; \"onHangUp\"; \"Hang Up\")", "-3256"},
        {"Phone_Get(\"serverStatus\")", "\"disconnected\""},
    };
    for (const auto& [calculation, expected] : cases) EXPECT_EQ(plugin.calc(calculation), expected) << calculation;
}

// A listener whose queue is full: connections to it are never completed.
class StalledListener {
public:
    StalledListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which lets the system choose a free one when the socket is bound.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 0);
        // Reads the chosen port back into address. This has to come before the loop below, which
        // connects to that same address.
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        // Nothing ever accepts these connections. Linux still queues one with a backlog of 0, so
        // several are needed before the next client, the plug-in, is left waiting.
        for (int& filler : fillers) {
            // Non-blocking, because a filler that finds the queue full would otherwise hold up the
            // constructor in connect.
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    // The fillers stay open for the listener's whole life, so it has to outlive the connection
    // attempt under test.
    ~StalledListener() {
        for (int filler : fillers) ::close(filler);
        ::close(fd);
    }
    // In host byte order, ready to be written into a calculation.
    int port = 0;

private:
    int fd = -1;
    int fillers[3]{};
};

TEST(PhoneFunctions, ConnectHonoursAPositiveTimeLimit) {
    StalledListener listener;
    shelltest::PluginSession plugin;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(plugin.calc("Phone_Connect(\"127.0.0.1\"; " + std::to_string(listener.port) + "; 0.3)"), "-3259");
    // The bound leaves a slow machine ample time beyond the 0.3 seconds asked for, yet stays below
    // the default, so a limit that was ignored would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms); // not the 3-second default
    EXPECT_EQ(plugin.calc("Phone_Get(\"lastErrorMessage\")"), "\"Time out\"");
}

// The third parameter is seconds; a value meant as milliseconds waits one minute, not fifty.
TEST(PhoneFunctions, ConnectTimeLimitIsSecondsAndAtMostOneMinute) {
    // Positive values are kept up to 60 and cut to 60 above it, even close to the largest float;
    // zero and negative values mean the default of 3 seconds. So 3000 gives 60 and -5 gives 3.
    const struct {
        float requested;
        float limit;
    } cases[] = {{0.3f, 0.3f}, {60.0f, 60.0f}, {3000.0f, 60.0f}, {3.4e38f, 60.0f}, {0.0f, 3.0f}, {-5.0f, 3.0f}};
    // Exact comparison of floats works here because a limit is either the requested value
    // unchanged or one of the constants 60 and 3.
    for (const auto& c : cases) EXPECT_EQ(connectTimeLimit(c.requested), c.limit) << c.requested;
}

} // namespace

} // namespace telvina
