/*
 * Fetches the running server's metrics page and turns it into text for a person. runStatus takes
 * the port and address from the configuration file, fetchMetrics reads the raw answer, pageOf cuts
 * off the headers, and portReport, statusSummary and phoneProblems then build their parts of the
 * output from that one page. A failed fetch travels as an empty string up to runStatus, which
 * prints a single line and returns 1. The report functions get the page, and where they need it
 * the current time, as parameters, so they can run without a server.
 */
#include "StatusCommand.h"

#include "Config.h"
#include "ConfigCheck.h"
#include "Exposition.h"
#include "ListenSockets.h"
#include "Log.h"
#include "cHttpExchange.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

namespace telvina {

namespace {

constexpr int statusTimeLimitSeconds = 5;

// The whole answer of GET /metrics from address and port, or empty when the server cannot be reached.
std::string fetchMetrics(const std::string& address, const std::string& port) {
    // The limits are set on the class, so they are in place before the connection is made.
    cHttpExchange::setTimeouts(statusTimeLimitSeconds, statusTimeLimitSeconds);
    cHttpExchange connection(address, port, st_TlsClientSettings("HTTP"));
    std::string answer;
    // "Connection: close" asks the server to close after its answer, and that close ends the read
    // loop below. An HTTP/1.1 connection otherwise stays open, and the loop would go on waiting
    // for more.
    if (!connection.connect() ||
        !connection.writeAll("GET /metrics HTTP/1.1\r\nHost: " + cHttpExchange::uriHost(address) +
                             "\r\nConnection: close\r\n\r\n"))
        return answer;
    char piece[4096];
    // Zero and negative results both end the loop, so the end of the answer and a read error look
    // the same here.
    for (int got; (got = BIO_read(connection.getWeb(), piece, sizeof piece)) > 0;)
        answer.append(piece, static_cast<std::size_t>(got));
    return answer;
}

// The page of a "200" answer; empty for anything else.
std::string pageOf(const std::string& answer) {
    // rfind with position 0 tests only the start of the answer: "HTTP/1.1 200 OK" passes,
    // "HTTP/1.1 503" gives an empty page.
    if (answer.rfind("HTTP/1.1 200", 0) != 0) return std::string();
    const std::size_t headersEnd = answer.find("\r\n\r\n");
    return headersEnd == std::string::npos ? std::string() : answer.substr(headersEnd + 4);
}

// A series that the page lacks counts as 0, so the summary keeps its full form.
double valueOf(const std::map<std::string, double>& values, const std::string& name) {
    auto found = values.find(name);
    return found == values.end() ? 0 : found->second;
}

std::string count(double value) {
    std::ostringstream text;
    // With the default precision of 6, a count of 1234567 would print as 1.23457e+06.
    text.precision(15);
    text << value;
    return text.str();
}

// Shows the two largest units that matter and drops the rest: 93784 gives "1 d 2 h", 7384 gives "2
// h 3 min", 184 gives "3 min 4 s". Negative times count as 0.
std::string duration(double seconds) {
    const long total = seconds > 0 ? std::lround(seconds) : 0;
    const long days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60;
    if (days > 0) return std::to_string(days) + " d " + std::to_string(hours) + " h";
    if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    return std::to_string(minutes) + " min " + std::to_string(total % 60) + " s";
}

// The labels of a series "name{a="x",b="y"}", their values unescaped; empty when it holds none
// or they do not read.
std::map<std::string, std::string> labelsOf(const std::string& series) {
    std::map<std::string, std::string> labels;
    std::size_t at = series.find('{');
    if (at == std::string::npos) return labels;
    // At the top of the loop, at stands on the opening brace or on a comma, and the increment
    // moves it to the first character of the next label name.
    while (++at < series.size() && series[at] != '}') {
        const std::size_t equals = series.find("=\"", at);
        if (equals == std::string::npos) return {};
        std::string value;
        std::size_t end = equals + 2;
        // The value is scanned by character, since it may itself hold commas, braces and escaped
        // quotes.
        for (; end < series.size() && series[end] != '"'; ++end) {
            // A backslash at the very end of the series has nothing to escape and is kept as it
            // is.
            if (series[end] != '\\' || end + 1 == series.size()) {
                value += series[end];
                continue;
            }
            ++end; // an escape: \\, \" or \n
            value += series[end] == 'n' ? '\n' : series[end];
        }
        labels[series.substr(at, equals - at)] = value;
        at = end + 1; // the comma, or the closing brace
        if (at >= series.size() || series[at] == '}') break;
    }
    return labels;
}

// One sample of the page; its family name is the key under which familiesOf files it.
struct st_Series {
    std::map<std::string, std::string> labels;
    double value;
};

// The series of the page's families whose names begin with prefix, by family name, in page order.
std::map<std::string, std::vector<st_Series>> familiesOf(const std::string& page, const std::string& prefix) {
    std::map<std::string, std::vector<st_Series>> families;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        // The prefix test also drops the "# HELP" and "# TYPE" lines, which begin with '#'.
        if (line.rfind(prefix, 0) != 0) continue;
        // Searched from the end because label values may hold blanks; the value must therefore be
        // the last thing on the line.
        const std::size_t valueStart = line.rfind(' ');
        if (valueStart == std::string::npos) continue;
        // Without labels, find returns npos, the largest value, so min picks valueStart and the
        // name ends at the blank.
        families[line.substr(0, std::min(line.find('{'), valueStart))].push_back(
            {labelsOf(line.substr(0, valueStart)), std::strtod(line.c_str() + valueStart + 1, nullptr)});
    }
    return families;
}

std::string timeText(double secondsSinceEpoch) {
    return localTimeText(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(secondsSinceEpoch)));
}

// "applied at T", "refused at T (...); the configuration in force since T0", or "none".
std::string lastReload(const std::map<std::string, double>& values) {
    // Tested first, since without a reload the two times below tell nothing.
    if (valueOf(values, "telvina_config_reloads_total") == 0) return "none since the start";
    const double last = valueOf(values, "telvina_config_last_reload_timestamp_seconds");
    const double success = valueOf(values, "telvina_config_last_reload_success_timestamp_seconds");
    // With last 200 and success 100, the reload at 200 was refused and the configuration from 100
    // is still in force. Equal times mean that the last reload was applied.
    if (success >= last) return "applied at " + timeText(last);
    return "refused at " + timeText(last) + " (the log says why); the configuration in force since " +
           timeText(success);
}

} // namespace

st_PortReport portReport(const std::string& page, double nowSeconds) {
    std::map<std::string, std::vector<st_Series>> families = familiesOf(page, "telvina_");
    // The reference stays valid although the loop below may insert another family: a std::map does
    // not move its elements.
    const std::vector<st_Series>& expiries = families["telvina_tls_certificate_expiry_timestamp_seconds"];
    st_PortReport report;
    for (st_Series& series : families["telvina_listener_up"]) {
        const bool tls = series.labels["kind"] == "tls";
        std::string line = (tls ? "TLS port " : "Port ") + series.labels["port"] + ": ";
        // One port that is down makes the whole report fail, but the loop goes on so that the
        // others are still listed.
        if (series.value < 1) {
            report.allListen = false;
            line += "does not listen (the log says why)";
        } else {
            line += "listening";
            if (tls && !expiries.empty()) {
                // Only the first expiry series is used, for any TLS port. With nothing left, the
                // text says expired instead of a duration.
                const double left = expiries.front().value - nowSeconds;
                line += ", certificate valid until " + timeText(expiries.front().value) +
                        (left > 0 ? " (" + duration(left) + " left)" : " (expired)");
            }
        }
        report.lines += line + "\n";
    }
    return report;
}

std::string phoneProblems(const std::string& page) {
    std::map<std::string, std::vector<st_Series>> families = familiesOf(page, "telvina_phone_");
    std::map<std::string, double> lastReports;
    // Status and report time are separate families, so the times are gathered by extension first
    // and joined to the statuses below.
    for (st_Series& series : families["telvina_phone_last_report_timestamp_seconds"])
        lastReports[series.labels["extension"]] = series.value;
    std::string problems;
    for (st_Series& series : families["telvina_phone_setup_failed"])
        problems += "Phone " + series.labels["extension"] + ": could not be set up (the log says why)\n";
    for (st_Series& series : families["telvina_phone_status"]) {
        std::map<std::string, std::string>& labels = series.labels;
        if (labels["status"] == "ok") continue;
        // An extension without a report time gets 0 from operator[], which the next statement
        // words as no report.
        const double lastReport = lastReports[labels["extension"]];
        const std::string reported =
            lastReport > 0 ? "last report " + timeText(lastReport) : "no report since the server started";
        problems += "Phone " + labels["extension"] + " at " + labels["address"] + ": " + labels["status"] + " (" +
                    reported + ")\n";
    }
    return problems;
}

std::string statusSummary(const std::map<std::string, double>& values, double nowSeconds) {
    const auto v = [&values](const std::string& name) { return valueOf(values, name); };
    const double providerRequests = v("telvina_provider_requests_total");
    // Whatever is not 2xx counts as a failure: 50 requests with 47 in class 2xx give 3. The map
    // must hold the total under the bare name and the class under its full label text.
    const double providerFailures = providerRequests - v("telvina_provider_requests_total{class=\"2xx\"}");
    std::string summary;
    summary += "Running for " + duration(nowSeconds - v("process_start_time_seconds")) + "\n";
    summary += "Clients connected: " + count(v("telvina_clients_connected")) + "\n";
    summary += "Phones configured: " + count(v("telvina_phones_configured"));
    if (v("telvina_phones_failed") > 0) summary += ", " + count(v("telvina_phones_failed")) + " could not be set up";
    summary += "\nLast reload: " + lastReload(values) + "\n";
    summary += "Last minute: " + count(v("telvina_notifications_last_minute")) + " notifications, " +
               count(v("telvina_events_delivered_last_minute")) + " events delivered\n";
    summary += "Since start: " + count(v("telvina_notifications_total")) + " notifications, " +
               count(v("telvina_events_delivered_total")) + " events delivered, " +
               count(v("telvina_call_control_requests_total")) + " call-control requests, " + count(providerRequests) +
               " provider requests, " + count(v("telvina_config_reloads_total")) + " reloads\n";
    summary += "Failures since start: " + count(v("telvina_event_delivery_failures_total")) + " event deliveries, " +
               count(v("telvina_notifications_ignored_total")) + " ignored notifications, " +
               count(v("telvina_connections_refused_total")) + " refused connections, " + count(providerFailures) +
               " provider requests without success, " + count(v("telvina_log_write_failures_total")) + " log writes\n";
    return summary;
}

int runStatus(const st_ConfigFile& file) {
    const std::optional<std::vector<std::string>> read = readCommandConfig(file);
    if (!read) return 1;
    const std::vector<std::string>& lines = *read;
    // A file without serverPort falls back to the default that Config itself carries.
    const std::string port = optionValue(lines, "serverPort", Config().serverPort);
    const std::string address = selfAddress(listenAddressesOf(optionValue(lines, "serverListenAddress", "")));
    const std::string where = cHttpExchange::uriHost(address) + ":" + port;
    const std::string page = pageOf(fetchMetrics(address, port));
    // Empty covers a failed connection, a status other than 200 and an answer without the end of
    // its headers; the user sees the same message for them.
    if (page.empty()) {
        printMessage("TelvinaServer does not answer on " + where + ".\n");
        return 1;
    }
    // Taken once, so the certificate's remaining time and the server's running time refer to the
    // same moment.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A configured port that does not listen leaves its clients without a server.
    const st_PortReport ports = portReport(page, now);
    printMessage("TelvinaServer answers on " + where + ".\n" + ports.lines + statusSummary(sumMetrics(page), now) +
                 phoneProblems(page));
    // Phone problems are printed but leave the exit status alone.
    return ports.allListen ? 0 : 1;
}

} // namespace telvina
