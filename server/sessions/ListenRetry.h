// How a listening port that cannot be bound is tried again: the plain port by the accept loop, the
// TLS port by its accept thread. Any thread.
#pragma once

#include "LogWriter.h"

#include <chrono>
#include <string>

namespace telvina {

// A port that cannot listen is tried again after this long, without limit.
constexpr std::chrono::seconds listenRetryDelay{30};

// Names the port that cannot listen, why, and the retry, as an error in the log and on standard
// output (a service manager's journal then shows why nothing listens). portName is "port" or
// "TLS port".
void reportListenRetry(LogWriter& log, const std::string& logAddress, const std::string& portName,
                       const std::string& port, const std::string& reason);

} // namespace telvina
