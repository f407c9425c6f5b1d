#include "StatusCommand.h"
#include "Startup.h"

#include <cstring>
#include <optional>

namespace {

// The exit status of a command-line option that runs in place of the server; nothing when the
// server is to start (other arguments are not read).
std::optional<int> runOption(int argc, char** argv, const std::string& programPath) {
    if (argc >= 2 && std::strcmp(argv[1], "--status") == 0) return runStatus(programPath);
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    const std::string programPath = argv[0] ? argv[0] : "";
    if (std::optional<int> status = runOption(argc, argv, programPath)) return *status;
    return runServer(programPath);
}
