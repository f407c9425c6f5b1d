// The real server's /metrics page, its counters as phones, clients and reloads come and go, its
// notifications to systemd, and `TelvinaServer --status`.
#include "../sessions/PortBlocker.h"
#include "BuildInfo.h"
#include "ChildProcess.h"
#include "Exposition.h"
#include "LocalHttpServer.h"
#include "Log.h"
#include "OsServiceManager.h"
#include "PhoneSim.h"
#include "Promtool.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "ServiceStatus.h"
#include "StatusCommand.h"
#include "TcpClient.h"
#include "TestPki.h"
#include "Waiting.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

// Bounds a wait for a reply line, a closed connection or a counter. The waits end as soon as the
// awaited thing happens, so a passing run rarely spends the full 5 s.
constexpr auto replyWait = 5s;
// A watcher pass after a save, with room for a slow (sanitizer) build.
constexpr auto reloadWait = 15s;

// What `TelvinaServer --status` printed, and its exit status.
struct StatusRun {
    // Starts at -1, which is neither of the exit statuses the tests expect, 0 when the server
    // answers and 1 when it does not.
    int status = -1;
    std::string output;
};

// `TelvinaServer --status` beside the server of server.
StatusRun statusOf(const ServerFixture& server) {
    StatusRun run;
    // Declared outside the inner block so that it and run outlive command, whose callback refers
    // to both. The block ends the life of command before run is returned and read without the
    // lock.
    std::mutex outputMutex;
    {
        ChildProcess command({server.dir() + "TelvinaServer", "--status"}, [&](const std::string& line) {
            std::lock_guard<std::mutex> hold(outputMutex);
            // The line end is put back here, so the tests can look for whole lines such as
            // "Clients connected: 1\n" and not find them inside longer ones.
            run.output += line + "\n";
        });
        run.status = command.finish(20s);
    }
    return run;
}

// The whole answer to a GET of target from the server on port.
std::string getFrom(int port, const std::string& target) {
    TcpClient client;
    // The empty line ends the request; without it the server would go on waiting for headers. A
    // failure comes back as text, so it shows up in the message of whichever comparison fails
    // next.
    if (!client.connect(port) || !client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
        return "(no connection)";
    return client.readUntilClosed(replyWait);
}

// Wall-clock time as seconds with a fraction, the same scale as process_start_time_seconds on the
// page, so that the two can be compared directly.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs a real server against a simulated phone 201 and a local HTTP provider. SetUp writes the
// files and starts the server; a test then changes the set-up by filling comment and calling
// save(), which the running server picks up as a reload. Counters add up from the server's start,
// so the expected numbers in a test depend on the order of its steps and include the start-up
// ping.
class MetricsServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The phone line of the configuration names sim.json, so the file has to be there before
        // the server starts. It carries the simulator's port, which differs from run to run.
        server.writeFile("sim.json", simulatorDefinition(phone.port(), 5));
        save();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // server; both output streams are added to the message to tell why.
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    }

    void save() { server.writeConfig(configText()); }
    // Builds the whole file from the current comment, which lands between the server port and the
    // entry for phone 201. With comment empty there is one phone entry; with two phone lines in it
    // there are three.
    std::string configText() const {
        return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + provider.portText() +
               "\nproviderProtocol=HTTP\nproviderUsername=user\nproviderPassword=secret\n"
               "providerPingString={\"method\":\"GET\",\"resource\":\"/ping\"}\n"
               "serverIpAddress=127.0.0.1\nserverPort=" +
               std::to_string(port) + "\n" + comment + "phone 201@127.0.0.1 sim.json\n";
    }

    // The whole answer to a GET of target.
    std::string get(const std::string& target) { return getFrom(port, target); }
    std::string page() { return httpBodyOf(get("/metrics")); }
    // Fetches a fresh page with each call, so two calls show two different moments. Where several
    // figures have to agree, take page() once and read them from it with metricValueOn.
    double value(const std::string& series) { return metricValueOn(page(), series); }
    // Polls with a new scrape each time, because a counter may move a little after the reply or
    // event that a test has just read. The comparison is exact: a counter that goes past wanted
    // does not count as having reached it.
    bool valueBecomes(const std::string& series, double wanted, std::chrono::milliseconds limit = replyWait) {
        return eventually([&] { return value(series) == wanted; }, limit);
    }

    // Returns a client that has greeted the server and monitors phone 201, which is what makes it
    // receive event lines. The checks are EXPECT because gtest's ASSERT macros need a function
    // that returns void; after a failure the client is still handed back. Keep the result in a
    // variable for as long as it has to stay connected.
    std::unique_ptr<TcpClient> monitoringClient() {
        auto client = std::make_unique<TcpClient>();
        EXPECT_TRUE(client->connect(port));
        EXPECT_EQ(request(*client, "STLI"), helloReply);
        EXPECT_EQ(request(*client, "MonitorStart 201"), "error_ind SUCCESS MonitorStart\r\n");
        return client;
    }
    // Takes the very next line as the reply. If an event line can come first, as with MakeCall on
    // a monitored phone, this would return the event, so such a test has to read the lines itself.
    static std::string request(TcpClient& client, const std::string& line) {
        if (!client.send(line + "\r\n")) return "(send failed)";
        return client.readLine(replyWait).value_or("(no reply)");
    }
    // A notification as a phone sends it, from loopback.
    std::string notify(const std::string& action) {
        // The action goes into the URL as it stands, so special characters must come
        // percent-encoded. A caller can also add parameters through it: "onHangUp&local=2%0A01"
        // puts a second local ahead of the usual one.
        return get("/?extension=201&action=" + action + "&local=201&remote=555");
    }

    StatusRun status() { return statusOf(server); }

    // Members are destroyed in reverse order, so the server goes before the provider and the phone
    // it talks to. Keep server declared after both.
    PhoneSim phone{{"--extension", "201"}};
    LocalHttpServer provider;
    ServerFixture server;
    // Chosen when the fixture is built, before SetUp writes it into the configuration, and kept
    // for the whole test, so a reload through save() leaves the plain port where it is.
    int port = freeTcpPort();
    // Extra configuration lines, not just comments. Each must end with a line break, or the entry
    // for phone 201 that follows would be joined to it.
    std::string comment;
};

TEST_F(MetricsServer, GetMetricsIsAnsweredWithAPageThatPromtoolAccepts) {
    const std::string response = get("/metrics");
    const std::string body = httpBodyOf(response);
    // rfind with position 0 can match at the very start only, so this checks that the answer
    // begins with the status line.
    ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << response;
    // Compares the announced length with the bytes read until the server closed the connection, so
    // a page that is cut short or runs on past its header is noticed.
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    for (const char* family : {"telvina_notifications_total",
                               "telvina_notifications_ignored_total",
                               "telvina_events_delivered_total",
                               "telvina_event_delivery_failures_total",
                               "telvina_clients_connected",
                               "telvina_connections_refused_total",
                               "telvina_phones_configured",
                               "telvina_tls_ports_listening",
                               "telvina_call_control_requests_total",
                               "telvina_call_control_seconds",
                               "telvina_provider_requests_total",
                               "telvina_config_reloads_total",
                               "telvina_log_write_failures_total",
                               "process_start_time_seconds",
                               "telvina_listener_up",
                               "telvina_phones_failed",
                               "telvina_config_last_reload_success_timestamp_seconds",
                               "telvina_build_info",
                               "process_cpu_seconds_total",
                               "process_open_fds",
                               "process_max_fds",
                               "process_resident_memory_bytes",
                               "process_threads"}) {
        // The space after the name stops a longer name with the same beginning from passing for
        // this family.
        EXPECT_NE(body.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
        EXPECT_NE(body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
    }
    EXPECT_EQ(metricValueOn(body, "telvina_phones_configured"), 1);
    EXPECT_EQ(metricValueOn(body, "telvina_phones_failed"), 0);
    EXPECT_EQ(metricValueOn(body, "telvina_listener_up{port=\"" + std::to_string(port) + "\",kind=\"plain\"}"), 1);
    EXPECT_EQ(body.find("telvina_listener_up{port=\"0\""), std::string::npos) << "no TLS port is configured";
    EXPECT_EQ(metricValueOn(body, "telvina_build_info{version=\"" + std::string(telvinaVersion) + "\"}"), 1);
    // The process: the main, watcher, signal, drainer and phone-check threads at least.
    EXPECT_GE(metricValueOn(body, "process_threads"), 5);
    // Standard input, output and error make up at most three descriptors; the server has sockets
    // open beyond those while it answers this request.
    EXPECT_GT(metricValueOn(body, "process_open_fds"), 3);
    EXPECT_GE(metricValueOn(body, "process_max_fds"), metricValueOn(body, "process_open_fds"));
    // 1 << 20 is 1048576 bytes. A server process takes more than that, so a figure given in
    // kilobytes or pages by mistake would most likely fall below it.
    EXPECT_GT(metricValueOn(body, "process_resident_memory_bytes"), 1 << 20);
    EXPECT_GE(metricValueOn(body, "process_cpu_seconds_total"), 0);
    // The start-up ping is a provider request.
    EXPECT_EQ(metricValueOn(body, "telvina_provider_requests_total{class=\"2xx\"}"), 1);
    // Taken after the page was fetched, so a correct start time cannot be later than now. The
    // lower bound leaves two minutes for starting the server and reaching this point.
    const double now = secondsNow();
    EXPECT_GT(metricValueOn(body, "process_start_time_seconds"), now - 120);
    EXPECT_LE(metricValueOn(body, "process_start_time_seconds"), now);
    // A scrape is no notification and no client.
    EXPECT_EQ(server.log().find("GET request no message"), std::string::npos);
    // Uses a second page on purpose: the first scrape is over by then, and neither it nor the
    // connection that carries this one may be counted as a client.
    EXPECT_EQ(metricValueOn(page(), "telvina_clients_connected"), 0);

    // Everything above has been checked by now, so a machine without promtool loses just the last
    // check. A failure recorded earlier still makes the test fail and not show as skipped.
    if (!havePromtool()) GTEST_SKIP() << promtoolMissing;
    const PromtoolVerdict verdict = promtoolCheckMetrics(body);
    EXPECT_EQ(verdict.status, 0) << verdict.output << body;
}

// The query decides, not the path: the same /metrics with parameters gets the short reply for
// notifications, sends an event line to the monitoring client and moves the onHangUp counter.
TEST_F(MetricsServer, AGetOfMetricsWithAQueryStaysANotification) {
    auto client = monitoringClient();
    EXPECT_EQ(get("/metrics?extension=201&action=onHangUp&local=201&remote=555"), httpOkReply);
    EXPECT_EQ(client->readLine(replyWait).value_or("(none)"), "ConnectionCleared 201 normalClearing 201 {}\r\n");
    EXPECT_TRUE(valueBecomes("telvina_notifications_total{action=\"onHangUp\"}", 1));
}

TEST_F(MetricsServer, CountersMoveWithNotificationsEventsCallControlRefusalsAndReloads) {
    auto client = monitoringClient();
    EXPECT_TRUE(valueBecomes("telvina_clients_connected", 1));

    // The ring travels from the simulator through the server to the client. The event line is
    // awaited first and the counter is then polled, as the line may arrive before the count is on
    // the page.
    phone.command("ring 555");
    EXPECT_EQ(client->readLine(replyWait).value_or("(none)"), "Delivered 201 newCall 201 555 201 \"\"\r\n");
    EXPECT_TRUE(valueBecomes("telvina_notifications_total{action=\"onIncomingCall\"}", 1));
    EXPECT_EQ(value("telvina_events_delivered_total"), 1);
    // The last-minute figures equal the totals here because the server has seen one notification,
    // moments ago. A slow step put in before this line could let it drop out of the minute.
    EXPECT_EQ(value("telvina_notifications_last_minute"), 1);
    EXPECT_EQ(value("telvina_events_delivered_last_minute"), 1);

    // The simulator confirms the dial with onCalling, whose event line also reaches the client.
    ASSERT_TRUE(client->send("MakeCall 201 777\r\n"));
    // Collects whatever arrives ahead of the MakeCall reply. No line within replyWait ends the
    // loop as well, so the SUCCESS count checked below is what shows that the request was carried
    // out.
    std::string lines;
    for (std::optional<std::string> line;
         (line = client->readLine(replyWait)) && *line != "error_ind SUCCESS MakeCall\r\n";)
        lines += *line;
    EXPECT_EQ(lines, "Delivered 201 newCall 777 201 777 \"\"\r\n");
    // One page serves all the checks that follow, so the count, the +Inf bucket and the sum of the
    // histogram belong to the same moment. With one request timed, count and +Inf bucket must both
    // be 1.
    const std::string after = page();
    EXPECT_EQ(metricValueOn(after, "telvina_call_control_requests_total{request=\"MakeCall\",result=\"SUCCESS\"}"), 1)
        << after;
    EXPECT_EQ(metricValueOn(after, "telvina_call_control_seconds_count"), 1);
    EXPECT_EQ(metricValueOn(after, "telvina_call_control_seconds_bucket{le=\"+Inf\"}"), 1);
    EXPECT_GT(metricValueOn(after, "telvina_call_control_seconds_sum"), 0);
    // Two events by now: the Delivered line for the incoming ring and the one for the dialled
    // call.
    EXPECT_EQ(metricValueOn(after, "telvina_events_delivered_total"), 2);
    EXPECT_EQ(metricValueOn(after, "telvina_notifications_total{action=\"onCalling\"}"), 1);

    // A peer whose line never ends is cut off at the line limit.
    TcpClient flooder;
    ASSERT_TRUE(flooder.connect(port));
    // Sends 1052672 bytes with no line end among them. The result of send is left unchecked
    // because the server may close the connection while part of the data is still on its way; the
    // close is what counts.
    flooder.send(std::string(1024 * 1024 + 4096, 'x'));
    EXPECT_TRUE(flooder.waitClosed(replyWait));
    EXPECT_TRUE(valueBecomes("telvina_connections_refused_total{reason=\"line_too_long\"}", 1));

    EXPECT_EQ(request(*client, R"({"method":"GET","resource":"/calls"})"), "error_ind SUCCESS RawCommand\r\n");
    // Two successful provider requests: the ping at the start and the raw command just sent. The
    // calls to the phone before this do not add to the figure.
    EXPECT_EQ(value("telvina_provider_requests_total{class=\"2xx\"}"), 2);

    // The text of the file changes while its settings stay the same, and that is enough to count
    // as an applied reload.
    comment = "# a comment makes a reload\n";
    save();
    EXPECT_TRUE(valueBecomes("telvina_config_reloads_total{result=\"applied\"}", 1, reloadWait));

    // A notification the server does not take is counted with its reason.
    EXPECT_EQ(notify("onHangUp&local=2%0A01"), httpOkReply);
    EXPECT_TRUE(valueBecomes("telvina_notifications_ignored_total{reason=\"line_break\"}", 1));
    // Goes through get and not notify, which always sends extension 201; here the extension has to
    // be one the configuration lacks.
    EXPECT_EQ(get("/?extension=999&action=onHangUp&local=1&remote=2"), httpOkReply);
    EXPECT_TRUE(valueBecomes("telvina_notifications_ignored_total{reason=\"unknown_extension\"}", 1));

    EXPECT_EQ(request(*client, "BYE"), "error_ind SUCCESS BYE\r\n");
    EXPECT_TRUE(valueBecomes("telvina_clients_connected", 0));
}

// Every call-control command has series of its own, refusals too: none of them lands in "other".
TEST_F(MetricsServer, EveryCallControlCommandIsCountedUnderItsOwnName) {
    // The word before the first space has to be the command name, as both loops below cut it out
    // for the expected reply and the label. List a command once only, since each count is compared
    // with exactly 1.
    const char* const lines[] = {"MakeCall 201 555",
                                 "AnswerCall 201",
                                 "ClearConnection 201",
                                 "TransferCall 201",
                                 "HoldCall 201",
                                 "RetrieveCall 201",
                                 "ConsultationCall 201 300",
                                 "AlternateCall 201",
                                 "ReconnectCall 201",
                                 "ConferenceCall 201",
                                 "SingleStepTransfer 201 300",
                                 "DeflectCall 201 300",
                                 "SetDoNotDisturb 201 on",
                                 "SetForwarding 201 busy 300",
                                 "GenerateDigits 201 12#"};
    TcpClient client; // monitors nothing, so each request is refused before it reaches the phone
    ASSERT_TRUE(client.connect(port));
    for (const std::string line : lines) {
        const std::string command = line.substr(0, line.find(' '));
        EXPECT_EQ(request(client, line), "error_ind NOMONITOR " + command + "\r\n");
    }
    // Fetched once after all the requests, so that a command counted under another one's name
    // shows up as a wrong number on the same page.
    const std::string counted = page();
    for (const std::string line : lines) {
        const std::string command = line.substr(0, line.find(' '));
        EXPECT_EQ(metricValueOn(
                      counted, "telvina_call_control_requests_total{request=\"" + command + "\",result=\"NOMONITOR\"}"),
                  1)
            << command;
    }
    // The text stops after the request label, so a series named "other" is found whatever its
    // result label says.
    EXPECT_EQ(counted.find("telvina_call_control_requests_total{request=\"other\""), std::string::npos) << counted;
}

// Action words are the phone's own: words that are not one word of letters, digits, '_', '-' or '.'
// (quotes, backslashes, braces, bytes that are no UTF-8) are refused before they reach the page,
// and more distinct words than the page keeps leave it sound.
TEST_F(MetricsServer, HostileActionWordsDoNotBreakThePage) {
    // Percent-encoded, as notify puts them into a URL. The first holds a quote, a closing brace
    // and a line break before fake_metric, which would become a sample of its own if it were
    // copied to the page. The last two are proper words: "other" meets the name of the catch-all
    // series, and the 200 letters test a very long one.
    const std::vector<std::string> hostile = {"x%22%7D%201%0Afake_metric%209",
                                              "back%5Cslash%5C",
                                              "%7B%7D%3D%2C%22",
                                              "%FF%FE",
                                              "other",
                                              std::string(200, 'a')};
    for (const std::string& action : hostile) EXPECT_EQ(notify(action), httpOkReply);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(notify("custom" + std::to_string(i)), httpOkReply);
    // The HTTP replies do not show that the notifications have been dealt with, so the log is
    // counted first. 6 hostile words and 40 numbered ones make 46; less 4 refused, 42 are to be
    // passed on.
    ASSERT_TRUE(eventually([&] {
        return countOf(server.log(), " sent to client(s).") == 46 - 4; // a line break and three non-words
    })) << server.log();
    const std::string body = page();
    // With the line break in front this finds a sample at the start of a line, which is the sign
    // that a word has broken out of its label.
    EXPECT_EQ(body.find("\nfake_metric"), std::string::npos) << body;
    EXPECT_EQ(metricValueOn(body, "telvina_notifications_ignored_total{reason=\"line_break\"}"), 1);
    EXPECT_EQ(metricValueOn(body, "telvina_notifications_ignored_total{reason=\"bad_value\"}"), 3);
    // 32 words are kept, the first 32 numbered ones; the rest is "other".
    EXPECT_EQ(countOf(body, "\ntelvina_notifications_total{action="), 33u) << body;
    // The 2 are the word "other" itself and the 200 letters; the 8 are custom32 to custom39, which
    // come after the 32 words kept. Together with custom0 to custom31 that gives the 33 series
    // counted above.
    EXPECT_EQ(metricValueOn(body, "telvina_notifications_total{action=\"other\"}"), 2 + 8) << body;

    if (!havePromtool()) GTEST_SKIP() << promtoolMissing;
    const PromtoolVerdict verdict = promtoolCheckMetrics(body);
    EXPECT_EQ(verdict.status, 0) << verdict.output << body;
}

TEST_F(MetricsServer, StatusSummarisesTheRunningServerAndFailsWhenNoneAnswers) {
    auto client = monitoringClient();
    phone.command("ring 555");
    ASSERT_TRUE(client->readLine(replyWait).has_value());
    // Waits until the event is on the page, so that the last-minute line of the status command
    // cannot be read before the count has moved.
    ASSERT_TRUE(valueBecomes("telvina_events_delivered_total", 1));

    // Runs the command as a separate process while the client stays connected, which is why the
    // output must show one client: the command's own connection may not be added.
    StatusRun running = status();
    EXPECT_EQ(running.status, 0) << running.output;
    EXPECT_NE(running.output.find("TelvinaServer answers on 127.0.0.1:" + std::to_string(port) + ".\n"),
              std::string::npos)
        << running.output;
    for (const char* line :
         {"Clients connected: 1\n", "Phones configured: 1\n", "Last minute: 1 notifications, 1 events delivered\n",
          "Failures since start: 0 event deliveries, 0 ignored notifications"})
        EXPECT_NE(running.output.find(line), std::string::npos) << running.output;

    // The configuration file stays behind when the server stops, so the second run asks the same
    // port and must end with status 1. Its output is compared whole: nothing else may be printed.
    server.stop();
    StatusRun stopped = status();
    EXPECT_EQ(stopped.status, 1) << stopped.output;
    EXPECT_EQ(stopped.output, "TelvinaServer does not answer on 127.0.0.1:" + std::to_string(port) + ".\n");
}

// The secure set-up's allow-list holds for `--status` too, which asks from 127.0.0.1: it answers
// only while loopback is on the list, whatever the rights file and serverPlainStli say.
TEST(SecureSetUpStatus, AnswersOnlyWhileLoopbackIsAllowed) {
    const std::pair<const char*, int> cases[] = {{"loopback, 192.168.10.0/24", 0}, {"192.168.10.0/24", 1}};
    for (const auto& [allowed, exitStatus] : cases) {
        SCOPED_TRACE(allowed);
        ServerFixture server;
        const int port = freeTcpPort();
        // Every right is set to none and plain STLI is off in both cases, so the allow-list is the
        // one thing that can make the two results differ.
        server.writeFile("TelvinaRights.txt", "any: monitor=none control=none raw=none\n");
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
            "\nproviderProtocol=HTTP\nproviderUsername=u\nproviderPassword=p\nserverAllowedClients=" + allowed +
            "\nserverPlainStli=off\nserverClientRights=TelvinaRights.txt\nserverPort=" + std::to_string(port) + "\n");
        // A connection from this test comes from loopback, which the second case keeps out.
        // Readiness is therefore read from the log and not found out by connecting.
        server.startNoWait();
        ASSERT_TRUE(server.waitForLog("Server is set up and waiting for connection", 10s)) << server.log();
        const StatusRun run = statusOf(server);
        EXPECT_EQ(run.status, exitStatus) << run.output;
    }
}

// Phone entries that give no phone are counted and named, on the page and by --status, and a
// refused reload shows there with its time beside the time of the configuration in force.
TEST_F(MetricsServer, FailedPhoneEntriesAndRefusedReloadsShowOnThePageAndInTheStatus) {
    // Two entries that fail in different ways: 202 names a definition file that is not there, and
    // the other has no extension. With phone 201 that makes 3 configured and 2 failed.
    comment = "phone 202@127.0.0.1 missing.json\nphone @127.0.0.1 sim.json\n";
    save();
    ASSERT_TRUE(valueBecomes("telvina_config_reloads_total{result=\"applied\"}", 1, reloadWait)) << server.log();
    std::string body = page();
    EXPECT_EQ(metricValueOn(body, "telvina_phones_configured"), 3) << body;
    EXPECT_EQ(metricValueOn(body, "telvina_phones_failed"), 2);
    EXPECT_EQ(metricValueOn(body, "telvina_phone_setup_failed{extension=\"202\"}"), 1);
    // An entry without an extension is named by its own text in quotes. The backslashes are part
    // of the page, where quotes inside a label value have to be escaped.
    EXPECT_EQ(metricValueOn(body, "telvina_phone_setup_failed{extension=\"entry \\\"@127.0.0.1\\\"\"}"), 1) << body;
    // Kept for the comparisons after the refused reload. Right after an applied reload the time of
    // the last one and of the last successful one must be the same.
    const double appliedAt = metricValueOn(body, "telvina_config_last_reload_success_timestamp_seconds");
    EXPECT_EQ(metricValueOn(body, "telvina_config_last_reload_timestamp_seconds"), appliedAt);
    StatusRun applied = status();
    EXPECT_EQ(applied.status, 0) << applied.output;
    for (const std::string line : {"Phones configured: 3, 2 could not be set up\n", "Last reload: applied at ",
                                   "Phone 202: could not be set up (the log says why)\n"})
        EXPECT_NE(applied.output.find(line), std::string::npos) << line << "\n" << applied.output;

    // A file cut short while it is saved: nothing of it is applied.
    std::string cut = configText();
    // Takes out one whole line together with its line break, leaving the rest in order. The text
    // given to find must match configText(); if it were missing, erase would throw.
    cut.erase(cut.find("providerHostname="), std::string("providerHostname=127.0.0.1\n").size());
    server.writeConfig(cut);
    ASSERT_TRUE(valueBecomes("telvina_config_reloads_total{result=\"refused\"}", 1, reloadWait)) << server.log();
    body = page();
    // The refused reload moves the time of the last attempt but not that of the last success. The
    // failed count stays at 2 because the earlier configuration, with its two bad entries, is
    // still in force.
    EXPECT_GT(metricValueOn(body, "telvina_config_last_reload_timestamp_seconds"), appliedAt);
    EXPECT_EQ(metricValueOn(body, "telvina_config_last_reload_success_timestamp_seconds"), appliedAt);
    EXPECT_EQ(metricValueOn(body, "telvina_config_reloads_total{result=\"applied\"}"), 1);
    EXPECT_EQ(metricValueOn(body, "telvina_phones_failed"), 2);
    StatusRun refused = status();
    EXPECT_EQ(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("Last reload: refused at "), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find(" (the log says why); the configuration in force since "), std::string::npos)
        << refused.output;

    comment.clear();
    save();
    // The count goes from 1 to 2, as the refused reload in between was counted under its own
    // result.
    ASSERT_TRUE(valueBecomes("telvina_config_reloads_total{result=\"applied\"}", 2, reloadWait)) << server.log();
    body = page();
    EXPECT_EQ(metricValueOn(body, "telvina_phones_configured"), 1);
    EXPECT_EQ(metricValueOn(body, "telvina_phones_failed"), 0);
    // A repaired entry has to vanish from the page, not stay there with the value 0. The line
    // break in front and the brace behind restrict the search to samples, so HELP and TYPE lines
    // may remain.
    EXPECT_EQ(body.find("\ntelvina_phone_setup_failed{"), std::string::npos) << body;

    if (!havePromtool()) GTEST_SKIP() << promtoolMissing;
    const PromtoolVerdict verdict = promtoolCheckMetrics(body);
    EXPECT_EQ(verdict.status, 0) << verdict.output << body;
}

TEST(StatusSummary, AddsLabelledSeriesUpAndNamesTheFailures) {
    const std::string page =
        "# HELP telvina_notifications_total x\n# TYPE telvina_notifications_total counter\n"
        "telvina_notifications_total{action=\"onHangUp\"} 2\ntelvina_notifications_total{action=\"other\"} 3\n"
        "telvina_provider_requests_total{class=\"2xx\"} 4\ntelvina_provider_requests_total{class=\"5xx\"} 1\n"
        "telvina_provider_requests_total{class=\"none\"} 2\ntelvina_clients_connected 7\n"
        "process_start_time_seconds 1000.5\n";
    // Gives each labelled series under its full text and also the sum under the bare name:
    // onHangUp 2 and other 3 make telvina_notifications_total 5.
    const std::map<std::string, double> values = sumMetrics(page);
    EXPECT_EQ(values.at("telvina_notifications_total"), 5);
    EXPECT_EQ(values.at("telvina_notifications_total{action=\"onHangUp\"}"), 2);
    // The second argument is the present time. It lies 3 * 3600 + 120 = 10920 s after the start
    // time on the page, which must read as 3 h 2 min.
    const std::string summary = statusSummary(values, 1000.5 + 3 * 3600 + 120);
    EXPECT_NE(summary.find("Running for 3 h 2 min\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Clients connected: 7\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Since start: 5 notifications"), std::string::npos) << summary;
    // The 1 of class 5xx and the 2 of class none make 3; the 4 of class 2xx are successes and stay
    // out.
    EXPECT_NE(summary.find("3 provider requests without success"), std::string::npos) << summary;
}

TEST(PhoneProblems, ListsEachPhoneThatIsNotOkWithItsLabelsUnescaped) {
    // Phone 201 is ok and must not be listed. The second extension is escaped on the page and has
    // to come out as 2"0\2. For 203 the time of the last report is in another series, so it has to
    // be matched by extension; the second phone has no such series and gets the other wording.
    const std::string page =
        "# TYPE telvina_phone_status gauge\n"
        "telvina_phone_status{extension=\"201\",address=\"127.0.0.1\",status=\"ok\"} 1\n"
        "telvina_phone_status{extension=\"2\\\"0\\\\2\",address=\"::1\",status=\"HTTP 404\"} 1\n"
        "telvina_phone_up{extension=\"203\"} 0\n"
        "telvina_phone_last_report_timestamp_seconds{extension=\"203\"} 1797000000\n"
        "telvina_phone_status{extension=\"203\",address=\"10.0.0.3\",status=\"unreachable\"} 1\n";
    // The expected time is made with the same function as the real one, so the test does not
    // depend on the time zone of the machine.
    const std::string reported = localTimeText(std::chrono::system_clock::from_time_t(1797000000));
    EXPECT_EQ(phoneProblems(page),
              "Phone 2\"0\\2 at ::1: HTTP 404 (no report since the server started)\n"
              "Phone 203 at 10.0.0.3: unreachable (last report " +
                  reported + ")\n");
}

TEST(PhoneProblems, NamesTheEntriesThatCouldNotBeSetUpFirst) {
    // Phone 204 has a set-up failure and no status series, so its line shows no address.
    const std::string page =
        "telvina_phone_setup_failed{extension=\"204\"} 1\n"
        "telvina_phone_status{extension=\"201\",address=\"::1\",status=\"unreachable\"} 1\n";
    EXPECT_EQ(phoneProblems(page),
              "Phone 204: could not be set up (the log says why)\n"
              "Phone 201 at ::1: unreachable (no report since the server started)\n");
}

// One page and the line the summary must contain for it; what is printed on failure to tell which
// case it was.
struct ReloadCase {
    const char* what;
    std::string page;
    std::string line;
};

TEST(StatusSummary, TellsTheLastReloadItsTimeAndResult) {
    const auto at = [](double seconds) {
        return localTimeText(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds)));
    };
    // All three pages carry the time of the last success, the one without a reload too, so that
    // time alone must not be reported as a reload. In the refused case the last attempt is 600 s
    // later, and the line has to give both times.
    const std::string times = "telvina_config_last_reload_success_timestamp_seconds 1797000000\n";
    const ReloadCase cases[] = {
        {"none", "telvina_config_reloads_total{result=\"applied\"} 0\n" + times, "Last reload: none since the start\n"},
        {"applied",
         "telvina_config_reloads_total{result=\"applied\"} 1\n" + times +
             "telvina_config_last_reload_timestamp_seconds 1797000000\n",
         "Last reload: applied at " + at(1797000000) + "\n"},
        {"refused",
         "telvina_config_reloads_total{result=\"refused\"} 1\n" + times +
             "telvina_config_last_reload_timestamp_seconds 1797000600\n",
         "Last reload: refused at " + at(1797000600) + " (the log says why); the configuration in force since " +
             at(1797000000) + "\n"},
    };
    for (const ReloadCase& c : cases) {
        const std::string summary = statusSummary(sumMetrics(c.page), 1797001000);
        EXPECT_NE(summary.find(c.line), std::string::npos) << c.what << "\n" << summary;
    }
}

TEST(StatusPorts, EachPortWithWhetherItListensAndTheCertificatesExpiry) {
    const double now = 1797000000;
    const std::string up = "telvina_listener_up{port=\"26535\",kind=\"plain\"} 1\n";
    // now + 3 * 86400 + 7200 is 3 days and 2 hours ahead. std::to_string writes a double with six
    // decimals, so the expiry on this page also checks that a value with a fraction part is read.
    const std::string expiry =
        "telvina_tls_certificate_expiry_timestamp_seconds " + std::to_string(now + 3 * 86400 + 7200) + "\n";
    const st_PortReport listening =
        portReport(up + "telvina_listener_up{port=\"26536\",kind=\"tls\"} 1\n" + expiry, now);
    EXPECT_TRUE(listening.allListen);
    EXPECT_EQ(
        listening.lines,
        "Port 26535: listening\nTLS port 26536: listening, certificate valid until " +
            localTimeText(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(now + 3 * 86400 + 7200))) +
            " (3 d 2 h left)\n");
    // The plain port still listens here, yet one port that is down is enough to make allListen
    // false. Its line carries no certificate text.
    const st_PortReport down = portReport(up + "telvina_listener_up{port=\"26536\",kind=\"tls\"} 0\n", now);
    EXPECT_FALSE(down.allListen);
    EXPECT_EQ(down.lines, "Port 26535: listening\nTLS port 26536: does not listen (the log says why)\n");
}

struct ServiceTextCase {
    const char* what;
    st_ServiceFacts facts;
    std::string text;
};

TEST(ServiceStatusText, CountsPortsClientsAndPhonesWithThePortsThatDoNotListenFirst) {
    // The reasons come from strerror and not from fixed text, as the wording differs between
    // platforms.
    const st_ListenerState plain{"26535", "plain", true, "", std::nullopt};
    const st_ListenerState tls{"26536", "tls", true, "", std::nullopt};
    const st_ListenerState tlsTaken{"26536", "tls", false, std::strerror(EADDRINUSE), std::nullopt};
    const st_ListenerState plainDenied{"80", "plain", false, std::strerror(EACCES), std::nullopt};
    const st_ListenerState tlsWithoutFiles{"26536", "tls", false, "", std::nullopt};
    // The numbers in facts are clients, phones that are ok and phones configured, as {2, 3, 4}
    // gives "2 clients, 3 of 4 phones". A port in use has its own short wording, other reasons are
    // put in brackets, and an empty reason is left out along with "retrying". Singular or plural
    // follows the total: "0 of 1 port" but "0 of 0 phones".
    const ServiceTextCase cases[] = {
        {"running", {{plain, tls}, 14, 12, 12}, "2 ports, 14 clients, 12 of 12 phones ok"},
        {"one of each", {{plain}, 1, 0, 1}, "1 port, 1 client, 0 of 1 phone ok"},
        {"taken",
         {{plain, tlsTaken}, 0, 1, 1},
         "TLS port 26536 in use, retrying; 1 of 2 ports, 0 clients, 1 of 1 phone ok"},
        {"denied",
         {{plainDenied}, 0, 0, 0},
         "port 80 cannot listen (" + std::string(std::strerror(EACCES)) +
             "), retrying; 0 of 1 port, 0 clients, 0 of 0 phones ok"},
        {"no reason known",
         {{plain, tlsWithoutFiles}, 2, 3, 4},
         "TLS port 26536 does not listen; 1 of 2 ports, 2 clients, 3 of 4 phones ok"},
    };
    for (const ServiceTextCase& c : cases) EXPECT_EQ(serviceStatusText(c.facts), c.text) << c.what;
}

// A datagram socket in place of systemd's notification socket.
class NotifySocket {
public:
    NotifySocket() {
        // mkdtemp writes the real name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/telvina-notify-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        path = folder + "/notify";
        // A datagram socket keeps message borders, so one notification is one recv. SOCK_CLOEXEC
        // keeps the descriptor from staying open in the programs the test starts.
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy adds no terminator. The structure was zeroed above and at most size - 1 characters
        // are copied, so the path always ends in a zero byte.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the notification socket");
    }
    ~NotifySocket() {
        ::close(fd);
        // Closing the socket leaves its file in place; removing the folder takes that file along.
        std::filesystem::remove_all(folder);
    }
    // The next datagram, or nothing when none comes within wait.
    std::optional<std::string> next(std::chrono::milliseconds wait) {
        pollfd readable{fd, POLLIN, 0};
        // poll returns 1 when the socket is readable, 0 when the time is up and -1 on an error,
        // and the last two both come back as nothing. Without this step recv would block for good
        // if the server stayed silent.
        if (::poll(&readable, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
        char message[4096];
        const ssize_t got = ::recv(fd, message, sizeof message, 0);
        // An empty datagram still counts as a message and gives an empty string; nothing is
        // returned when recv fails.
        return got < 0 ? std::nullopt : std::optional<std::string>(std::string(message, static_cast<std::size_t>(got)));
    }
    // The next datagram that is no STATUS= line.
    std::optional<std::string> nextBesideStatus(std::chrono::milliseconds wait) {
        std::optional<std::string> message;
        // Status lines are dropped, not kept. The wait starts anew after each one, so the whole
        // call can take longer than wait. Use waitFor where the status lines themselves matter.
        while ((message = next(wait)) && message->rfind("STATUS=", 0) == 0) {
        }
        return message;
    }
    // True when seen holds wanted already (status lines go out beside the start-up, so one may come
    // before READY=1), otherwise waits for it as waitFor does.
    bool sawOrWaitFor(const std::string& wanted, std::vector<std::string>& seen, std::chrono::milliseconds wait) {
        // Looks at the datagrams already read before waiting for more, because a message taken off
        // the socket earlier will not come a second time.
        return std::find(seen.begin(), seen.end(), wanted) != seen.end() || waitFor(wanted, seen, wait);
    }
    // Waits for the datagram wanted; every datagram until then is added to seen.
    bool waitFor(const std::string& wanted, std::vector<std::string>& seen, std::chrono::milliseconds wait) {
        // Here too wait is the longest pause between two datagrams, not a limit for the whole
        // call. On failure seen holds everything that came, which the tests print.
        for (std::optional<std::string> message; (message = next(wait));) {
            seen.push_back(*message);
            if (*message == wanted) return true;
        }
        return false;
    }

    std::string path;

private:
    std::string folder;
    int fd = -1;
};

constexpr const char* noServiceManager =
    "built without libsystemd (TELVINA_SYSTEMD=OFF): the server sends no notifications";

TEST(ServiceNotifications, ReadyOnceListeningThenWatchdogWhileAliveAndStoppingOnSigterm) {
    if (!os::serviceManagerSupport) GTEST_SKIP() << noServiceManager;
    NotifySocket notifications;
    ServerFixture server;
    const int port = freeTcpPort();
    server.writeConfig("providerId=custom\nserverPort=" + std::to_string(port) + "\n");
    // The child inherits the environment; this test's own process never reads it.
    ::setenv("NOTIFY_SOCKET", notifications.path.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "400000", 1);
    // The two variables are set just around the start and removed right after, so that programs
    // started later do not inherit them. WATCHDOG_USEC is in microseconds: 400000 is 0.4 s, well
    // within the 10 s allowed for each ping below.
    server.startNoWait();
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");

    EXPECT_EQ(notifications.nextBesideStatus(30s).value_or("(none)"), "READY=1");
    EXPECT_TRUE(TcpClient().connect(port)) << "READY=1 came before the server listened";
    // Pings keep coming while nothing connects: the accept loop's wait is cut to let them out.
    for (int ping = 0; ping < 3; ++ping)
        EXPECT_EQ(notifications.nextBesideStatus(10s).value_or("(none)"), "WATCHDOG=1");

    ::kill(server.processId(), SIGTERM);
    // Pings may already be queued, or still be sent, when the signal arrives, so they are skipped
    // until something else comes; that must be STOPPING=1.
    std::optional<std::string> message;
    while ((message = notifications.nextBesideStatus(10s)) && *message == "WATCHDOG=1") {
    }
    EXPECT_EQ(message.value_or("(none)"), "STOPPING=1");
    // 128 plus the signal number, 143 for SIGTERM, is the way shells report a process ended by a
    // signal; here the server has to exit with that status itself.
    EXPECT_EQ(server.waitExit(10s), 128 + SIGTERM);
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// When the certificate at path expires, in seconds since the Unix epoch.
double notAfterOf(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return -1;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    std::tm expiry{};
    // X509_get0_notAfter gives a pointer into the certificate, so the time is converted before
    // X509_free. A null certificate is caught first, and X509_free accepts null.
    const bool read = certificate != nullptr && ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &expiry) == 1;
    X509_free(certificate);
    // ASN1_TIME_to_tm fills in UTC, hence timegm and not mktime, which would shift the result by
    // the local time zone. -1 stands for a file that could not be read as a certificate.
    return read ? static_cast<double>(::timegm(&expiry)) : -1;
}

// The TLS port is taken at the start: systemd's status line, the metrics page and --status all
// say so, and once a reload moves the port to a free one, they say that everything runs.
TEST(ServiceNotifications, StatusTellsOfTheStartOfAPortInUseAndOfTheRunningServer) {
    if (!os::serviceManagerSupport) GTEST_SKIP() << noServiceManager;
    NotifySocket notifications;
    PhoneSim phone{{"--extension", "201"}};
    ServerFixture server;
    const int port = freeTcpPort(), takenPort = freeTcpPort();
    // Holds the TLS port before the server is started, so its first attempt to listen there must
    // fail; the blocker stays for the rest of the test.
    cPortBlocker blocker(takenPort);
    ASSERT_TRUE(blocker.holds());
    const TestPki& pki = TestPki::shared();
    // Writes the same configuration each time except for the TLS port, so the second call causes a
    // reload that moves this one port.
    const auto configure = [&](int tlsPort) {
        server.writeConfig("providerId=custom\nserverIpAddress=127.0.0.1\nserverPort=" + std::to_string(port) +
                           "\nserverTlsPort=" + std::to_string(tlsPort) +
                           "\nserverTlsCertificateFile=" + pki.serverCertificate +
                           "\nserverTlsKeyFile=" + pki.serverKey + "\nphone 201@127.0.0.1 sim.json\n");
    };
    server.writeFile("sim.json", simulatorDefinition(phone.port(), 5));
    configure(takenPort);
    ::setenv("NOTIFY_SOCKET", notifications.path.c_str(), 1);
    server.startNoWait();
    ::unsetenv("NOTIFY_SOCKET");

    std::vector<std::string> seen;
    // Uses waitFor and not nextBesideStatus because the status lines sent before READY=1 are
    // checked next. It has to be an ASSERT: success means seen is not empty, which seen.front()
    // relies on.
    ASSERT_TRUE(notifications.waitFor("READY=1", seen, 30s)) << joinedLines(seen);
    EXPECT_EQ(seen.front().rfind("STATUS=Starting", 0), 0u) << joinedLines(seen);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "STATUS=Starting: setting up 1 phone"), seen.end())
        << joinedLines(seen);
    const std::string taken = "TLS port " + std::to_string(takenPort);
    // The status of the running server may have been sent before READY=1 and so be in seen
    // already. One of the two ports listens, and the phone is ok although the TLS port is not.
    EXPECT_TRUE(notifications.sawOrWaitFor(
        "STATUS=" + taken + " in use, retrying; 1 of 2 ports, 0 clients, 1 of 1 phone ok", seen, 30s))
        << joinedLines(seen) << server.log();

    const std::string body = httpBodyOf(getFrom(port, "/metrics"));
    EXPECT_EQ(metricValueOn(body, "telvina_listener_up{port=\"" + std::to_string(port) + "\",kind=\"plain\"}"), 1);
    EXPECT_EQ(metricValueOn(body, "telvina_listener_up{port=\"" + std::to_string(takenPort) + "\",kind=\"tls\"}"), 0)
        << body;
    StatusRun down = statusOf(server);
    // The server does answer here, yet the command ends with 1, because one of the configured
    // ports does not listen.
    EXPECT_EQ(down.status, 1) << down.output;
    EXPECT_NE(down.output.find("Port " + std::to_string(port) + ": listening\n"), std::string::npos) << down.output;
    EXPECT_NE(down.output.find(taken + ": does not listen (the log says why)\n"), std::string::npos) << down.output;

    const int freePort = freeTcpPort();
    configure(freePort);
    // Stays connected to the end of the test, so the awaited status must say 1 client. The
    // greeting is read first, which makes sure that the server has taken the connection.
    TcpClient client;
    ASSERT_TRUE(client.connect(port) && client.send("STLI\r\n"));
    EXPECT_EQ(client.readLine(replyWait).value_or("(none)"), helloReply);
    EXPECT_TRUE(notifications.waitFor("STATUS=2 ports, 1 client, 1 of 1 phone ok", seen, reloadWait))
        << joinedLines(seen) << server.log();
    StatusRun up = statusOf(server);
    EXPECT_EQ(up.status, 0) << up.output;
    EXPECT_NE(up.output.find("TLS port " + std::to_string(freePort) + ": listening, certificate valid until "),
              std::string::npos)
        << up.output;
    // The old port must be gone from the output altogether, not just be shown as listening.
    EXPECT_EQ(up.output.find(taken), std::string::npos) << up.output;
    const std::string moved = httpBodyOf(getFrom(port, "/metrics"));
    EXPECT_EQ(metricValueOn(moved, "telvina_tls_certificate_expiry_timestamp_seconds"),
              notAfterOf(pki.serverCertificate));

    if (!havePromtool()) GTEST_SKIP() << promtoolMissing;
    // Checks both pages, the one with a port down and the one with the certificate's expiry, as
    // they do not hold the same series.
    for (const std::string& page : {body, moved}) {
        const PromtoolVerdict verdict = promtoolCheckMetrics(page);
        EXPECT_EQ(verdict.status, 0) << verdict.output << page;
    }
}

} // namespace

} // namespace telvina
