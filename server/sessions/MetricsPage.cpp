#include "MetricsPage.h"

#include "Metrics.h"

bool isMetricsTarget(const std::string& target) { return target == "/metrics"; }

std::string metricsResponse() {
    const std::string page = metrics().exposition();
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}
