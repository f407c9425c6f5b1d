#include "NetworkNamespace.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace telvina::test {

namespace {

constexpr int firstThirdOctet = 16;
constexpr int thirdOctets = 224; // 10.203.16.0/24 to 10.203.239.0/24

// The program's full path found through PATH (and the system folders), or empty.
std::string findProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Runs the command with its output discarded; true when it exits with 0.
bool run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

NetworkNamespace::NetworkNamespace() {
    ipTool = findProgram("ip");
    if (::geteuid() != 0) {
        problem = "not root";
        return;
    }
    if (ipTool.empty() || !run({ipTool, "netns", "list"})) {
        problem = "ip netns is not available";
        return;
    }
    // Adding the route fails where another one for the subnet exists: that holds N against every
    // other test that asks the same way, and against a network this machine already has.
    const int start = static_cast<int>(::getpid() % thirdOctets);
    for (int i = 0; i < thirdOctets && !routeHeld; ++i) {
        third = firstThirdOctet + (start + i) % thirdOctets;
        routeHeld = run({ipTool, "-4", "route", "add", "unreachable", subnet()});
    }
    if (!routeHeld) {
        problem = "no free subnet in 10.203.0.0/16";
        return;
    }
    name = "telvina-test-" + std::to_string(third) + "-" + std::to_string(::getpid());
    made = run({ipTool, "netns", "add", name});
    if (!made) problem = "ip netns add failed";
}

NetworkNamespace::~NetworkNamespace() {
    if (made) run({ipTool, "netns", "delete", name});
    if (routeHeld) run({ipTool, "-4", "route", "delete", "unreachable", subnet()});
}

bool NetworkNamespace::connect() {
    if (!available()) return false;
    const std::string outer = "tvt" + std::to_string(third) + "h";
    const std::string inner = "tvt" + std::to_string(third) + "p";
    if (routeHeld && !run({ipTool, "-4", "route", "delete", "unreachable", subnet()})) return false;
    routeHeld = false;
    return run({ipTool, "link", "add", outer, "type", "veth", "peer", "name", inner, "netns", name}) &&
           run({ipTool, "addr", "add", hostAddress() + "/24", "dev", outer}) &&
           run({ipTool, "link", "set", outer, "up"}) &&
           run({ipTool, "-n", name, "addr", "add", innerAddress() + "/24", "dev", inner}) &&
           run({ipTool, "-n", name, "link", "set", inner, "up"}) &&
           run({ipTool, "-n", name, "link", "set", "lo", "up"});
}

std::string NetworkNamespace::hostAddress() const { return "10.203." + std::to_string(third) + ".1"; }

std::string NetworkNamespace::innerAddress() const { return "10.203." + std::to_string(third) + ".2"; }

std::vector<std::string> NetworkNamespace::inside(const std::vector<std::string>& command) const {
    std::vector<std::string> words{ipTool, "netns", "exec", name};
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

std::string NetworkNamespace::subnet() const { return "10.203." + std::to_string(third) + ".0/24"; }

} // namespace telvina::test
