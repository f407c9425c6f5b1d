#include "Exposition.h"

#include "BuildInfo.h"
#include "Metrics.h"
#include "OsProcess.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>

namespace telvina {

namespace {

std::string text(uint64_t value) { return std::to_string(value); }
std::string text(int64_t value) { return std::to_string(value); }

} // namespace

std::string cMetrics::exposition() const { return cExposition::render(*this); }

std::string cExposition::render(const cMetrics& metrics) {
    cExposition writer;
    writer.notifications(metrics);
    writer.deliveries(metrics);
    writer.connections(metrics);
    writer.listeners(metrics);
    writer.phones(metrics);
    writer.callControl(metrics);
    writer.provider(metrics);
    writer.reloads(metrics);
    writer.process(metrics);
    return std::move(writer.page);
}

std::string cExposition::escapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

void cExposition::family(std::string_view name, std::string_view type, std::string_view help) {
    page.append("# HELP ").append(name).append(" ").append(help).append("\n");
    page.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void cExposition::sample(std::string_view name, std::string_view labels, std::string_view value) {
    page.append(name);
    if (!labels.empty()) page.append("{").append(labels).append("}");
    page.append(" ").append(value).append("\n");
}

std::string cExposition::label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + escapeLabelValue(value) + "\"";
}

std::string cExposition::gaugeFamily(std::string_view name, std::string_view help,
                                     const std::vector<std::pair<std::string, double>>& samples) {
    cExposition writer;
    writer.family(name, "gauge", help);
    for (const auto& [labels, value] : samples) writer.sample(name, labels, number(value));
    return std::move(writer.page);
}

std::string cExposition::number(double value) {
    char digits[64];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

void cExposition::notifications(const cMetrics& m) {
    family("telvina_notifications_total", "counter",
           "Phone notifications turned into an event line, by the phone's action word (at most 32, the rest "
           "\"other\").");
    m.notifications.forEach([this](std::string_view action, uint64_t count) {
        sample("telvina_notifications_total", label("action", action), text(count));
    });
    family("telvina_notifications_ignored_total", "counter", "Phone notifications that were not processed, by reason.");
    for (std::size_t i = 0; i < m.ignored.size(); ++i)
        sample("telvina_notifications_ignored_total", label("reason", cMetrics::ignoredReasons[i]),
               text(m.ignored[i].get()));
    family("telvina_notifications_last_minute", "gauge",
           "Phone notifications turned into an event line in the last 60 seconds.");
    sample("telvina_notifications_last_minute", "", text(m.notificationsWindow.lastMinute()));
}

void cExposition::deliveries(const cMetrics& m) {
    family("telvina_events_delivered_total", "counter", "Event lines written to a monitoring client.");
    sample("telvina_events_delivered_total", "", text(m.delivered.get()));
    family("telvina_event_delivery_failures_total", "counter",
           "Event lines that a monitoring client did not take; the client was disconnected.");
    sample("telvina_event_delivery_failures_total", "", text(m.deliveryFailures.get()));
    family("telvina_events_delivered_last_minute", "gauge",
           "Event lines written to a monitoring client in the last 60 seconds.");
    sample("telvina_events_delivered_last_minute", "", text(m.deliveredWindow.lastMinute()));
}

void cExposition::connections(const cMetrics& m) {
    family("telvina_clients_connected", "gauge", "STLI clients connected now.");
    sample("telvina_clients_connected", "", text(m.clients.get()));
    family("telvina_connections_refused_total", "counter", "Connections closed without being served, by reason.");
    for (std::size_t i = 0; i < m.refused.size(); ++i)
        sample("telvina_connections_refused_total", label("reason", cMetrics::refusedReasons[i]),
               text(m.refused[i].get()));
    family("telvina_commands_refused_total", "counter", "STLI requests refused without being carried out, by reason.");
    sample("telvina_commands_refused_total", label("reason", "rights"), text(m.refusedByRights.get()));
    family("telvina_tls_ports_listening", "gauge", "TLS ports listening now (0 or 1; 2 while a reload moves it).");
    sample("telvina_tls_ports_listening", "", text(m.tlsPortsListening.get()));
}

void cExposition::listeners(const cMetrics& m) {
    const std::vector<st_ListenerState> states = m.listenerStates();
    family("telvina_listener_up", "gauge", "1 while the configured port listens, else 0.");
    std::optional<double> expiry;
    for (const st_ListenerState& state : states) {
        sample("telvina_listener_up", label("port", state.port) + "," + label("kind", state.kind),
               state.listening ? "1" : "0");
        if (state.certificateExpirySeconds) expiry = state.certificateExpirySeconds;
    }
    if (!expiry) return;
    family("telvina_tls_certificate_expiry_timestamp_seconds", "gauge",
           "When the certificate of the TLS port expires, in seconds since the Unix epoch.");
    sample("telvina_tls_certificate_expiry_timestamp_seconds", "", number(*expiry));
}

void cExposition::phones(const cMetrics& m) {
    const st_PhoneSetup setup = m.phoneSetup();
    family("telvina_phones_configured", "gauge", "Phone entries of the configuration.");
    sample("telvina_phones_configured", "", text(static_cast<uint64_t>(setup.entries)));
    family("telvina_phones_failed", "gauge",
           "Phone entries that could not be set up (a bad entry, definition or address).");
    sample("telvina_phones_failed", "", text(static_cast<uint64_t>(setup.failed.size())));
    // Two bad entries may give the same name; each name is one series.
    std::map<std::string, uint64_t> failedByName;
    for (const std::string& name : setup.failed) ++failedByName[name];
    family("telvina_phone_setup_failed", "gauge",
           "Phone entries of this extension (or text, where the entry names none) that could not be set up.");
    for (const auto& [name, count] : failedByName)
        sample("telvina_phone_setup_failed", label("extension", name), text(count));
}

void cExposition::callControl(const cMetrics& m) {
    family("telvina_call_control_requests_total", "counter", "Call-control requests by request and reply code.");
    for (std::size_t r = 0; r < m.callControl.size(); ++r) {
        const std::string_view request =
            r < cMetrics::requests.size() ? stli::commandWord(cMetrics::requests[r]) : "other";
        for (std::size_t c = 0; c < m.callControl[r].size(); ++c) {
            const uint64_t count = m.callControl[r][c].get();
            // Known requests and codes show from the start, so that the first of each counts as an increase.
            const bool known = r < cMetrics::requests.size() && c < cMetrics::replyCodes.size();
            if (count == 0 && !known) continue;
            const std::string_view code =
                c < cMetrics::replyCodes.size() ? stli::replyCodeWord(cMetrics::replyCodes[c]) : "other";
            sample("telvina_call_control_requests_total", label("request", request) + "," + label("result", code),
                   text(count));
        }
    }
    family("telvina_call_control_seconds", "histogram",
           "Time from a call-control request to the phone's confirmation, for confirmed requests.");
    const cHistogram& h = m.callControlSeconds;
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < cHistogram::bounds.size(); ++i) {
        cumulative = std::max(cumulative, h.cumulativeCount(i));
        sample("telvina_call_control_seconds_bucket", label("le", number(cHistogram::bounds[i])), text(cumulative));
    }
    // Read after the buckets, an observation in progress may show in a bucket but not in the
    // count yet; the count never shows less than the buckets.
    const uint64_t count = std::max(cumulative, h.count());
    sample("telvina_call_control_seconds_bucket", label("le", "+Inf"), text(count));
    sample("telvina_call_control_seconds_sum", "", number(h.sumSeconds()));
    sample("telvina_call_control_seconds_count", "", text(count));
}

void cExposition::provider(const cMetrics& m) {
    family("telvina_provider_requests_total", "counter",
           "Requests to the provider by the class of the answer's status (none: no answer).");
    for (std::size_t i = 0; i < m.providerRequests.size(); ++i)
        sample("telvina_provider_requests_total", label("class", cMetrics::providerClasses[i]),
               text(m.providerRequests[i].get()));
}

void cExposition::reloads(const cMetrics& m) {
    family("telvina_config_reloads_total", "counter",
           "Reloads of the configuration file: applied, or refused with nothing of them applied.");
    for (std::size_t i = 0; i < m.reloads.size(); ++i)
        sample("telvina_config_reloads_total", label("result", cMetrics::reloadResults[i]), text(m.reloads[i].get()));
    // The last reload first: whenever the page shows it, it also shows the success it brought.
    const double lastReload = m.lastReload.get();
    const double lastSuccess = m.lastReloadSuccess.get();
    family("telvina_config_last_reload_success_timestamp_seconds", "gauge",
           "When the configuration in force was applied (the start until a reload is), in seconds since the Unix "
           "epoch.");
    sample("telvina_config_last_reload_success_timestamp_seconds", "", number(lastSuccess));
    family("telvina_config_last_reload_timestamp_seconds", "gauge",
           "When the last reload ended, applied or refused, in seconds since the Unix epoch; 0 before the first.");
    sample("telvina_config_last_reload_timestamp_seconds", "", number(lastReload));
}

void cExposition::process(const cMetrics& m) {
    family("telvina_log_write_failures_total", "counter", "Log lines that could not be written to the log file.");
    sample("telvina_log_write_failures_total", "", text(m.logWriteFailures.get()));
    family("telvina_build_info", "gauge", "The version of the running server, as a label; always 1.");
    sample("telvina_build_info", label("version", telvinaVersion), "1");
    family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    sample("process_start_time_seconds", "", number(m.startTimeSeconds));
    const os::st_ProcessStats stats = os::readProcessStats();
    const auto optional = [this](std::string_view name, std::string_view type, std::string_view help,
                                 const std::optional<double>& value) {
        if (!value) return;
        family(name, type, help);
        sample(name, "", number(*value));
    };
    optional("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
             stats.cpuSeconds);
    optional("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", stats.residentBytes);
    optional("process_open_fds", "gauge", "Number of open file descriptors.", stats.openFds);
    optional("process_max_fds", "gauge", "Maximum number of open file descriptors.", stats.maxFds);
    optional("process_threads", "gauge", "Number of OS threads in the process.", stats.threads);
}

std::map<std::string, double> sumMetrics(const std::string& page) {
    std::map<std::string, double> values;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t valueStart = line.rfind(' ');
        if (valueStart == std::string::npos) continue;
        const double value = std::strtod(line.c_str() + valueStart + 1, nullptr);
        const std::string series = line.substr(0, valueStart);
        const std::string name = series.substr(0, series.find('{'));
        values[name] += value;
        if (name != series) values[series] += value;
    }
    return values;
}

} // namespace telvina
