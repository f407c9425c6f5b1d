// The server's command line. Without options the server starts with the configuration file beside
// the program; --config names another file; --check, --status, --help and --version run in place
// of the server and end the program.
#pragma once

namespace telvina {

// Runs what argv asks for: the server (runServer), --check (ConfigCheckCommand.h) or --status
// (StatusCommand.h), each with the configuration file of --config FILE or the one beside the
// program (argv[0]); --help and --version print to standard output and give 0. Arguments that do
// not fit print the usage to standard error and give 2. The program's exit status.
int runCommandLine(int argc, char** argv);

} // namespace telvina
