#include "Exposition.h"

#include "Metrics.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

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
    writer.callControl(metrics);
    writer.provider(metrics);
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
    family("telvina_phones_configured", "gauge", "Phones in the phone registry.");
    sample("telvina_phones_configured", "", text(m.phonesConfigured.get()));
    family("telvina_tls_ports_listening", "gauge", "TLS ports listening now (0 or 1; 2 while a reload moves it).");
    sample("telvina_tls_ports_listening", "", text(m.tlsPortsListening.get()));
}

void cExposition::callControl(const cMetrics& m) {
    family("telvina_call_control_requests_total", "counter", "Call-control requests by request and reply code.");
    for (std::size_t r = 0; r < m.callControl.size(); ++r) {
        const std::string_view request = r < cMetrics::requests.size() ? cMetrics::requests[r] : "other";
        for (std::size_t c = 0; c < m.callControl[r].size(); ++c) {
            const uint64_t count = m.callControl[r][c].get();
            if (count == 0) continue;
            const std::string_view code = c < cMetrics::replyCodes.size() ? cMetrics::replyCodes[c] : "other";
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

void cExposition::process(const cMetrics& m) {
    family("telvina_config_reloads_total", "counter", "Reloads of a changed configuration file.");
    sample("telvina_config_reloads_total", "", text(m.reloads.get()));
    family("telvina_log_write_failures_total", "counter", "Log lines that could not be written to the log file.");
    sample("telvina_log_write_failures_total", "", text(m.logWriteFailures.get()));
    family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
    sample("process_start_time_seconds", "", number(m.startTimeSeconds));
}
