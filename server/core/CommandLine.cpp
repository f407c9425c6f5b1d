#include "CommandLine.h"

#include "BuildInfo.h"
#include "StatusCommand.h"

#include <cstdio>
#include <string_view>

namespace {

const char* const usage =
    "usage: TelvinaServer [--help | --version | --status]\n"
    "Serves STLI clients and phones on serverPort as TelvinaServer.txt beside the program sets out;\n"
    "the file is read again every 5 seconds while the server runs. SIGTERM or SIGINT stops it.\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "  --status   a summary from the server running with this configuration\n";

} // namespace

std::optional<int> handleCommandLine(int argc, char** argv, const std::string& programPath) {
    if (argc < 2) return std::nullopt;
    const std::string_view option = argv[1];
    const bool known = option == "--help" || option == "--version" || option == "--status";
    if (!known || argc > 2) {
        std::fprintf(stderr, "TelvinaServer: unknown argument: %s\n%s", known ? argv[2] : argv[1], usage);
        return 2;
    }
    if (option == "--status") return runStatus(programPath);
    if (option == "--help")
        std::fputs(usage, stdout);
    else
        std::printf("TelvinaServer %s\n", telvinaVersion);
    return 0;
}
