// The benchmarks. Each runs the project and its reference side by side in the same run and
// returns its table rows (BenchReport.h). They run one after another on the main thread.
#pragma once

#include "BenchReport.h"

#include <string>
#include <vector>

namespace telvina {

namespace bench {

struct st_BenchOptions {
    double seconds = 2.0;         // length of each throughput measurement
    long scaleDescriptors = 8192; // descriptor limit of the server in the scale benchmark
    std::string nginx;            // the reference HTTP server; empty: not installed
};

// Phone notifications per second, 64 phones at once, a new connection each, with 0 and 10
// monitoring clients and with a phone host given by name (reports checked against it), against
// nginx answering the same request with a fixed 200.
std::vector<st_BenchRow> runIntake(const st_BenchOptions& options);
// Time from a phone's notification to its line at the last of N monitoring clients (p50, p99),
// against the reference program feeding the same clients the same line; 1000 clients also beside
// 10 subscribed clients that never read.
std::vector<st_BenchRow> runFanout(const st_BenchOptions& options);
// MakeCall to its reply, against the simulator's own confirmation time.
std::vector<st_BenchRow> runCallControl(const st_BenchOptions& options);
// Received lines per second through the plug-in's chunk dispatcher with 0 and 100 raw patterns,
// against splitting alone and ICU matching the same lines alone.
std::vector<st_BenchRow> runDispatch(const st_BenchOptions& options);
// Resident memory per idle client at 1000 clients against the reference program; 10,000 idle
// clients of a server on two processors (memory per client, a new client's wait); the largest
// number of clients the server holds, how it fails beyond that, and how soon it serves again.
std::vector<st_BenchRow> runScale(const st_BenchOptions& options);
// The server's highest resident memory while 2,000 connections each send 1 MB without a line end,
// and while 1,000 clients that never read are sent 7 KB events, against its memory budget plus
// 64 MB; a normal client's MonitorStart meanwhile against the same on the quiet server.
std::vector<st_BenchRow> runFlood(const st_BenchOptions& options);
// The heap that the phones' event histories take at 1000 phones with full histories, with usual
// lines and with long ones, against the bound of their line text.
std::vector<st_BenchRow> runHistory(const st_BenchOptions& options);

} // namespace bench

} // namespace telvina
