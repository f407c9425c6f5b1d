#include "CommandLine.h"
#include "Startup.h"

int main(int argc, char** argv) {
    const std::string programPath = argv[0] ? argv[0] : "";
    if (std::optional<int> status = handleCommandLine(argc, argv, programPath)) return *status;
    return runServer(programPath);
}
