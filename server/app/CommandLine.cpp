/*
 * Turns argv into one action and an optional configuration file, then carries that action out.
 * parse walks the arguments and asks actionOf about each one that is not a usable --config; when
 * it gives nothing, runCommandLine prints the reason and the usage. Otherwise runCommandLine
 * settles the configuration file and hands it to the run function of the action, whose result
 * becomes the exit status. No action starts before the whole line has been accepted.
 */
#include "CommandLine.h"

#include "BuildInfo.h"
#include "ConfigCheckCommand.h"
#include "Startup.h"
#include "StatusCommand.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace telvina {

namespace {

const char* const usage =
    "usage: TelvinaServer [--config FILE] [--check | --status]\n"
    "       TelvinaServer --help | --version\n"
    "Serves STLI clients and phones on serverPort as the configuration file sets out:\n"
    "TelvinaServer.txt beside the program, or FILE; relative paths in it are taken from its folder.\n"
    "The file is read again every 5 seconds while the server runs. SIGTERM or SIGINT stops it,\n"
    "SIGHUP reloads it at once.\n"
    "  --config FILE  the configuration file\n"
    "  --check        names every problem of the configuration and the files it names, starts\n"
    "                 nothing; exit status 1 when there is one\n"
    "  --status       a summary from the server running with this configuration\n"
    "  --help         this text\n"
    "  --version      the version\n";

enum class eAction { serve, check, status, help, version };

struct st_CommandLine {
    eAction action = eAction::serve;
    std::optional<std::string> configFile; // --config FILE
};

// Does not know --config, so a --config that parse cannot use ends in the error branch there.
std::optional<eAction> actionOf(std::string_view option) {
    if (option == "--check") return eAction::check;
    if (option == "--status") return eAction::status;
    if (option == "--help") return eAction::help;
    if (option == "--version") return eAction::version;
    return std::nullopt;
}

// The command line of argv; nothing, with the reason in problem, when it does not fit the usage.
std::optional<st_CommandLine> parse(int argc, char** argv, std::string& problem) {
    st_CommandLine line;
    bool actionGiven = false;
    for (int at = 1; at < argc; ++at) {
        const std::string_view argument = argv[at];
        // A second --config, or one with nothing after it, fails this test and falls through to
        // the error branch.
        if (argument == "--config" && !line.configFile && at + 1 < argc) {
            // Takes the next argument whatever it looks like: --config --check names a file called
            // --check and leaves the action at serve.
            line.configFile = argv[++at];
        } else if (const std::optional<eAction> action = actionOf(argument); action && !actionGiven) {
            line.action = *action;
            actionGiven = true;
        } else {
            // For --check --status the text is "unexpected argument: --status", since the first of
            // the two has set actionGiven.
            problem = argument == "--config" && at + 1 == argc ? "--config needs a file"
                                                               : "unexpected argument: " + std::string(argument);
            return std::nullopt;
        }
    }
    // --help and --version read no configuration, so a file given with them is a slip.
    if (line.configFile && (line.action == eAction::help || line.action == eAction::version)) {
        problem = "--config goes with --check, --status or nothing";
        return std::nullopt;
    }
    return line;
}

} // namespace

int runCommandLine(int argc, char** argv) {
    std::string problem;
    const std::optional<st_CommandLine> line = parse(argc, argv, problem);
    if (!line) {
        std::fprintf(stderr, "TelvinaServer: %s\n%s", problem.c_str(), usage);
        return 2;
    }
    // argv[0] may be missing or null, and a std::string must not be built from a null pointer.
    const std::string programPath = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const st_ConfigFile file =
        line->configFile ? configFileAt(*line->configFile) : configFileIn(serverDirectoryOf(programPath));
    switch (line->action) {
        case eAction::serve:
            return runServer(file);
        case eAction::check:
            return runCheck(file);
        case eAction::status:
            return runStatus(file);
        case eAction::help:
            std::fputs(usage, stdout);
            return 0;
        case eAction::version:
            std::printf("TelvinaServer %s\n", telvinaVersion);
            return 0;
    }
    // Every eAction returns above; this keeps the function from running off its end without a
    // value.
    return 2;
}

} // namespace telvina
