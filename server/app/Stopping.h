// The service manager's signals: SIGTERM and SIGINT stop the server (a service manager's stop,
// Ctrl-C), SIGHUP asks for a reload of the configuration (`systemctl reload`).
//
// blockServiceSignals runs on the main thread before any other thread starts, so that every thread
// inherits the mask and only the signal thread receives the three signals; startSignalThread then
// starts that detached thread. On a stop it logs through the server's log writer, runs beforeStop
// (telling the service manager), writes the log's batches out and ends the process at once by the
// signal it received; on SIGHUP
// it logs the request and runs onReload, which must return at once.
#pragma once

#include "LogWriter.h"

#include <functional>
#include <memory>

namespace telvina {

void blockServiceSignals();
void startSignalThread(std::shared_ptr<LogWriter> log, std::function<void()> beforeStop,
                       std::function<void()> onReload);

} // namespace telvina
