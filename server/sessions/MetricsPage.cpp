/*
 * Builds the whole page before the head, because Content-Length is the byte count of the finished
 * text; with phones null the page holds the server's metrics alone.
 */
#include "MetricsPage.h"

#include "Metrics.h"
#include "cPhoneRegistry.h"

namespace telvina {

bool isMetricsTarget(const std::string& target) { return target == "/metrics"; }

std::string metricsResponse(const cPhoneRegistry* phones) {
    const std::string page = metrics().exposition() + (phones ? phones->phoneStatus().exposition() : "");
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

} // namespace telvina
