#include "ServerFixture.h"

#include "TcpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace telvina::test {

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(20);

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool canConnect(int port, const std::string& sourceAddress = "") {
    TcpClient probe;
    return probe.connect(port, sourceAddress);
}

template <typename Predicate>
bool pollUntil(std::chrono::milliseconds wait, Predicate done) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

// "YYYY-MM-DD_...": the name of a daily log file.
bool isDatedName(const std::string& name) {
    const std::string shape = "dddd-dd-dd_";
    if (name.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i]) return false;
    return true;
}

// Bound without SO_REUSEADDR, so a port that still has connections in TIME_WAIT counts as taken
// too; on both families where the machine has IPv6, as the server listens by default.
bool portIsFree(int port) {
    const int dualStack = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (dualStack >= 0) {
        const int off = 0;
        ::setsockopt(dualStack, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        const bool free = ::bind(dualStack, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(dualStack);
        return free;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

constexpr int defaultServerPort = 26535;

// Reserves port for this test process among all test processes of the machine: a lock on a file
// of the port's, held until the process ends. A port that is free now may still belong to another
// test, between its choice and its server's bind, or while that test restarts its server; two
// servers on one port would split its connections. False when another live test holds it.
bool reservePort(int port) {
    const fs::path folder = fs::temp_directory_path() / "telvina-test-ports";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const std::string path = (folder / std::to_string(port)).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;                              // no folder to share: the bind check alone decides
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true; // kept open: the lock lasts as long as the process
    ::close(fd);
    return false;
}

} // namespace

// Ports below the kernel's ephemeral range: a port taken from that range can be handed to another test's
// outgoing connection between the moment it is chosen and the moment the server listens on it.
int freeTcpPort() {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    // A machine whose ephemeral range starts low still gets a range of ports to draw from.
    const int first = low > 11000 ? 10000 : 1024, count = std::max(low - first, 1000);
    static std::atomic<unsigned> draw{static_cast<unsigned>(::getpid()) * 7919u +
                                      static_cast<unsigned>(std::random_device{}())};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = first + static_cast<int>(draw.fetch_add(7919u) % static_cast<unsigned>(count));
        // The server's default port, which some tests use as it is, is never drawn.
        if (port != defaultServerPort && portIsFree(port) && reservePort(port)) return port;
    }
    throw std::runtime_error("no free port");
}

ServerFixture::ServerFixture() {
    std::string pattern = (fs::temp_directory_path() / "telvina-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    root = std::string(name.data()) + "/";
    serverDir = root + "server/";
    fs::create_directory(serverDir);
    fs::create_symlink(TELVINA_SERVER_BINARY, serverDir + "TelvinaServer");
}

ServerFixture::~ServerFixture() {
    stop();
    // A sanitizer report of the server fails the test even when the server kept running.
    std::string errors = errorOutput();
    if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "TelvinaServer reported on standard error:\n" << errors;
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

const std::string& ServerFixture::dir() const { return serverDir; }

void ServerFixture::writeFile(const std::string& name, const std::string& text) {
    fs::path path = serverDir + name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void ServerFixture::writeConfig(const std::string& text) { writeFile("TelvinaServer.txt", text); }

std::string ServerFixture::readFile(const std::string& name) const { return slurp(serverDir + name); }

bool ServerFixture::start(int port, std::chrono::milliseconds wait) { return start(port, "", wait); }

bool ServerFixture::start(int port, const std::string& sourceAddress, std::chrono::milliseconds wait) {
    startNoWait();
    return pollUntil(wait, [&] { return canConnect(port, sourceAddress) || !running(); }) && running();
}

void ServerFixture::startNoWait(const std::string& programPath) {
    stop();
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::string binary = serverDir + "TelvinaServer";
    std::string argv0 = programPath.empty() ? binary : programPath;
    std::string outPath = root + "stdout.txt";
    std::string errPath = root + "stderr.txt";
    std::vector<std::string> texts = arguments;
    texts.insert(texts.begin(), argv0);
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // Emptied here, not in the child, so output() never shows a previous run's text.
    std::ofstream(outPath, std::ios::trunc).flush();
    std::ofstream(errPath, std::ios::trunc).flush();
    pid_t parent = ::getpid();
    const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
    exitStatus = -1;
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int out = ::open(outPath.c_str(), O_WRONLY | O_APPEND);
        int err = ::open(errPath.c_str(), O_WRONLY | O_APPEND);
        if (out < 0 || err < 0 || ::chdir(serverDir.c_str()) != 0) ::_exit(127);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::close(out);
        ::close(err);
        if (descriptorLimit > 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
}

bool ServerFixture::reap(bool block) {
    if (pid <= 0) return true;
    int status = 0;
    pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (done == 0) return false;
    exitStatus = done < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid = -1;
    return true;
}

void ServerFixture::stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!pollUntil(std::chrono::seconds(2), [&] { return reap(false); })) {
        ::kill(pid, SIGKILL);
        reap(true);
    }
}

bool ServerFixture::running() { return !reap(false); }

int ServerFixture::waitExit(std::chrono::milliseconds wait) {
    if (pid <= 0) return exitStatus;
    return pollUntil(wait, [&] { return reap(false); }) ? exitStatus : -1;
}

std::string ServerFixture::output() const { return slurp(root + "stdout.txt"); }

std::string ServerFixture::errorOutput() const { return slurp(root + "stderr.txt"); }

std::string ServerFixture::log() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(serverDir)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && isDatedName(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) text += slurp(serverDir + name);
    return text;
}

bool ServerFixture::waitForLog(const std::string& needle, std::chrono::milliseconds wait) {
    return pollUntil(wait, [&] { return log().find(needle) != std::string::npos; });
}

bool ServerFixture::waitForOutput(const std::string& needle, std::chrono::milliseconds wait) {
    return pollUntil(wait, [&] { return output().find(needle) != std::string::npos; });
}

} // namespace telvina::test
