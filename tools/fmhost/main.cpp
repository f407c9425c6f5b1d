// fmhost: plays the database host for the plug-in. Loads the module, sends the initialise
// message, then reads commands from standard input, one a line:
//   a calculation      prints "= " and the result, or "! " and the error number
//   idle [KIND]        one idle message (kind 0 when omitted)
//   sleep SECONDS      waits
//   # ...              skipped
// and sends the shutdown message at the end of input. Scripts that the plug-in asks the host
// to run are printed as "script FILE::NAME PARAMETER".
#include "cPluginHost.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

using namespace telvina;

namespace {

// The folders are optional so that "not given" stays distinct from a given value; main then leaves
// the bundle's own setting alone.
struct st_CommandLine {
    st_HostOptions host;
    std::optional<std::string> applicationFolder;
    std::optional<std::string> supportFolder;
    bool list = false;
};

const char* const kUsage =
    "usage: fmhost --plugin PATH [--extension-version N] [--file NAME] [--scripts \"A;B;C\"]\n"
    "              [--app-folder DIR] [--support-folder DIR] [--list]\n";

// Empty pieces are dropped: "A;;B;" gives A and B.
std::vector<std::string> splitScripts(const std::string& list) {
    std::vector<std::string> names;
    std::stringstream stream(list);
    std::string name;
    while (std::getline(stream, name, ';'))
        if (!name.empty()) names.push_back(name);
    return names;
}

bool parseVersion(const std::string& text, fmx::int16& out) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // end must stand at the terminator, so "57x" is refused. An empty text needs its own test
    // because strtol reads nothing and end is already at the terminator. Values too large for long
    // come back as its limits and fail the range test. out is written only on success.
    if (text.empty() || *end != '\0' || value < INT16_MIN || value > INT16_MAX) return false;
    out = static_cast<fmx::int16>(value);
    return true;
}

std::optional<st_CommandLine> parseCommandLine(int argc, char** argv) {
    st_CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Handled before the value is fetched because it is the one option without a value; an
        // option at the end of the line that lacks its value is refused below.
        if (option == "--list") {
            line.list = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (option == "--plugin")
            line.host.pluginPath = value;
        else if (option == "--extension-version") {
            if (!parseVersion(value, line.host.extensionVersion)) return std::nullopt;
        } else if (option == "--file")
            line.host.fileName = value;
        else if (option == "--scripts")
            line.host.scriptNames = splitScripts(value);
        else if (option == "--app-folder")
            line.applicationFolder = value;
        else if (option == "--support-folder")
            line.supportFolder = value;
        else
            return std::nullopt;
    }
    if (line.host.pluginPath.empty()) return std::nullopt;
    return line;
}

// Flushes each line so that a program reading through a pipe gets the answer while fmhost waits
// for more input.
void printLine(const std::string& text) { std::cout << text << '\n' << std::flush; }

void printRegistrations(const cPluginHost& host, std::intptr_t answer) {
    printLine("init " + std::to_string(answer));
    // The map yields the functions in id order. Escaping the prototype keeps each registration on
    // one line.
    for (const auto& [id, function] : host.functions())
        printLine("function " + std::to_string(id) + " " + function.name + " " + escapeText(function.prototype, false));
    for (const auto& [id, step] : host.steps()) printLine("step " + std::to_string(id) + " " + step.name);
}

void runCommand(cPluginHost& host, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    // The first blank-separated word decides: "idle 3" sends a message, while "idle(3)" is a
    // single word and goes to the calculation branch.
    if (command == "idle") {
        long kind = 0;
        // A missing or unreadable number leaves kind at 0.
        words >> kind;
        host.idle(static_cast<fmx::int32>(kind));
    } else if (command == "sleep") {
        double seconds = 0;
        words >> seconds;
        // Blocks the host's only thread, so no idle messages are sent meanwhile. Zero and negative
        // times do not wait.
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    } else {
        fmx::Data result;
        // Takes the whole line, since the word read above is part of the calculation.
        const fmx::errcode error = host.calculate(line, result);
        printLine(error ? "! " + std::to_string(error) : "= " + formatValue(result));
    }
}

// Blank lines must be dropped here: as a calculation they would print an error.
bool skipped(const std::string& line) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    return first == std::string::npos || line[first] == '#';
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<st_CommandLine> commandLine = parseCommandLine(argc, argv);
    if (!commandLine) {
        std::cerr << kUsage;
        return 2;
    }
    // Both folders are set before the host is constructed, so they are in place when it creates
    // the bundle and loads the module.
    if (commandLine->applicationFolder) hostbundle::setApplicationFolder(*commandLine->applicationFolder);
    if (commandLine->supportFolder) hostbundle::setUserSupportFolder(*commandLine->supportFolder);
    try {
        cPluginHost host(commandLine->host);
        // Installed before initialise so that scripts requested during that message are printed.
        // Scripts requested by a calculation appear before its result line.
        host.onScriptRequest([](const st_ScriptRequest& request) {
            printLine("script " + request.file + "::" + request.name + " " + formatValue(request.parameter));
        });
        const std::intptr_t answer = host.initialise();
        if (commandLine->list) printRegistrations(host, answer);
        std::string line;
        while (std::getline(std::cin, line)) {
            // Input with CRLF line ends leaves a CR on the line, which cCalculation does not skip
            // as a blank.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!skipped(line)) runCommand(host, line);
        }
        // Has to be sent while host is in scope, because its destructor unloads the module without
        // a message.
        host.shutdown();
    } catch (const std::exception& e) {
        std::cerr << "fmhost: " << e.what() << "\n";
        return 1;
    }
    // Failed calculations were reported on their own lines and do not change the exit status; 1
    // stands for an exception and 2 for a bad command line.
    return 0;
}
