#include "FmhostProcess.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace telvina::test {

namespace {

constexpr auto kIdleStep = std::chrono::milliseconds(50);
constexpr auto kExitWait = std::chrono::seconds(5);

std::vector<std::string> commandLine(const st_FmhostProgram& program, const std::string& file,
                                     const std::string& scriptNames) {
    std::vector<std::string> words = program.launcher;
    words.insert(words.end(), {program.program, "--plugin", program.bundle, "--file", file, "--scripts", scriptNames});
    return words;
}

} // namespace

st_FmhostProgram builtFmhost() { return {{}, TELVINA_FMHOST_BINARY, TELVINA_PLUGIN_BUNDLE}; }

FmhostProcess::FmhostProcess(const std::string& file, const std::string& scriptNames, const st_FmhostProgram& program)
    : process(
          commandLine(program, file, scriptNames), [this](const std::string& line) { take(line); }, {},
          openErrorFile()) {
    ::close(errorFd);
    errorFd = -1;
}

FmhostProcess::~FmhostProcess() {
    finish();
    ::unlink(errorPath.c_str());
}

int FmhostProcess::openErrorFile() {
    char pattern[] = "/tmp/telvina-fmhost-XXXXXX";
    errorFd = ::mkostemp(pattern, O_CLOEXEC); // only the child named here gets it
    if (errorFd < 0) throw std::runtime_error("cannot start fmhost");
    errorPath = pattern;
    return errorFd;
}

int FmhostProcess::finish() { return process.finish(kExitWait); }

void FmhostProcess::take(const std::string& text) {
    // A Windows fmhost ends its lines with CR LF.
    const std::string line = !text.empty() && text.back() == '\r' ? text.substr(0, text.size() - 1) : text;
    std::lock_guard lock(mutex);
    if (line.rfind("= ", 0) == 0)
        results.push_back(line.substr(2));
    else if (line.rfind("! ", 0) == 0)
        results.push_back(line);
    else if (line.rfind("script ", 0) == 0)
        scripts.push_back(line.substr(7));
    arrived.notify_all();
}

std::string FmhostProcess::calc(const std::string& calculation, std::chrono::milliseconds wait) {
    process.writeLine(calculation);
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, wait, [&] { return results.size() > resultsTaken; })) return "(none)";
    return results[resultsTaken++];
}

std::vector<std::string> FmhostProcess::scriptsWithin(std::size_t count, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mutex);
    while (scripts.size() < scriptsTaken + count && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        process.writeLine("idle");
        lock.lock();
        arrived.wait_for(lock, kIdleStep, [&] { return scripts.size() >= scriptsTaken + count; });
    }
    std::vector<std::string> taken(scripts.begin() + static_cast<std::ptrdiff_t>(scriptsTaken), scripts.end());
    scriptsTaken = scripts.size();
    return taken;
}

bool FmhostProcess::waitForResult(const std::string& calculation, const std::string& result,
                                  std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
        if (calc(calculation) == result) return true;
        std::this_thread::sleep_for(kIdleStep);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::string FmhostProcess::errorOutput() const {
    std::ifstream in(errorPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string literal(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

bool holdsSanitizerReport(const std::string& errorOutput) {
    for (const char* report : {"Sanitizer", "runtime error"})
        if (errorOutput.find(report) != std::string::npos) return true;
    return false;
}

} // namespace telvina::test
