// Stopping the server on SIGTERM or SIGINT (a service manager's stop, Ctrl-C).
//
// blockStopSignals runs on the main thread before any other thread starts, so that every thread
// inherits the mask and only the stop thread receives the two signals; startStopThread then starts
// that detached thread, which logs through the server's log writer, runs beforeStop (telling the
// service manager) and ends the process at once by the signal it received.
#pragma once

#include "LogWriter.h"

#include <functional>
#include <memory>

void blockStopSignals();
void startStopThread(std::shared_ptr<LogWriter> log, std::function<void()> beforeStop);
