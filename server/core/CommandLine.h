// The server's command-line options. Without any, the server starts as usual; an option runs in
// place of the server and ends the program.
#pragma once

#include <optional>
#include <string>

// Handles the options of argv: --help and --version print to standard output and give 0;
// --status asks the running server (StatusCommand.h) and gives its exit status; any other argument
// prints the usage to standard error and gives 2. Nothing when there are no arguments and the
// server is to start.
std::optional<int> handleCommandLine(int argc, char** argv, const std::string& programPath);
