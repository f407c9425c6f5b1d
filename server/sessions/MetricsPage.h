// The answer to GET /metrics on the server's port: the server's metrics in the Prometheus text
// format, as a complete HTTP/1.1 response. Any session thread may call it.
#pragma once

#include <string>

namespace telvina {

class cPhoneRegistry;

// True for a request target of exactly "/metrics" (a target with a query stays a notification).
bool isMetricsTarget(const std::string& target);

// "HTTP/1.1 200 OK" with Content-Type, Content-Length and Connection: close, then the page, with
// the status of each phone of phones (when given).
std::string metricsResponse(const cPhoneRegistry* phones);

} // namespace telvina
