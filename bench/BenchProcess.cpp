/*
 * Runs child programs in temporary folders and ties their life to objects. cBenchServer and
 * cBenchPhone pick a port, start a cChild and wait for a sign that it is ready: an accepted
 * connection for the server, a word in the output for the phone. The output goes to a file in the
 * folder, which readText() reads back. Both classes declare the folder before the child, so on
 * destruction the process stops first and its folder goes after it. running() collects the exit
 * status that ending() reports.
 */
#include "BenchProcess.h"

#include "BenchNet.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace telvina {

namespace fs = std::filesystem;

namespace bench {

namespace {

// Finds the line that starts with the field and a colon; strtol() skips the blanks and stops at
// the unit, so "VmRSS:   5120 kB" gives 5120. The result is -1 when the process or the field is
// missing.
long statusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const std::vector<char*>& argv, const std::string& folder, int output, int input,
                            long descriptorLimit, const cpu_set_t* processors) {
    // The exit codes tell the failures apart in ending(): 125 for the processors, 126 for the
    // folder, 127 for a program that could not be executed.
    if (processors != nullptr && ::sched_setaffinity(0, sizeof *processors, processors) != 0) ::_exit(125);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (input >= 0)
        ::dup2(input, STDIN_FILENO);
    else
        ::close(STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    // Sets the soft and the hard limit alike, so an unprivileged child cannot raise its own limit
    // again.
    if (descriptorLimit > 0) {
        const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

} // namespace

cTempFolder::cTempFolder() {
    // mkdtemp() replaces the X letters in place, which is why it gets the string's own writable
    // buffer.
    std::string pattern = (fs::temp_directory_path() / "telvina-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    folder = pattern + "/";
}

cTempFolder::~cTempFolder() {
    // The overload with an error code does not throw on a failed removal, as an exception leaving
    // a destructor would end the program.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void cTempFolder::write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // child is started that reads it.
    std::ofstream(folder + name, std::ios::binary) << text;
}

// Prepares the processor set, the argument array and the descriptors before fork(), because the
// child may not allocate memory between fork() and exec.
cChild::cChild(const std::vector<std::string>& argv, const std::string& folder, const std::string& outputPath,
               long descriptorLimit, bool input, int processors) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A value of 2 selects processors 0 and 1. With 0 the set stays empty and is not handed to the
    // child.
    for (int cpu = 0; cpu < processors; ++cpu) CPU_SET(cpu, &set);
    std::vector<char*> arguments;
    // The pointers refer to the caller's strings, which outlive this constructor; execv() needs
    // the null pointer that ends the array.
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    // O_CLOEXEC keeps this descriptor out of other programs started later. The copies that dup2()
    // makes in the child lack the flag and survive exec.
    const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pipeFds[2] = {-1, -1};
    if (output < 0 || (input && ::pipe2(pipeFds, O_CLOEXEC) != 0)) throw std::runtime_error("cannot start " + argv[0]);
    child = ::fork();
    if (child == 0) execChild(arguments, folder, output, pipeFds[0], descriptorLimit, processors > 0 ? &set : nullptr);
    ::close(output);
    // The parent keeps just the write end. The child's own copy of it closes at exec, so closing
    // inputFd later gives the child an end of file.
    if (input) {
        ::close(pipeFds[0]);
        inputFd = pipeFds[1];
    }
    if (child < 0) throw std::runtime_error("cannot start " + argv[0]);
}

// Closes the input, then asks with SIGTERM and gives the child 100 waits of 10 ms before SIGKILL.
// The last loop runs until running() has reaped the child, so no zombie stays behind.
cChild::~cChild() {
    if (inputFd >= 0) ::close(inputFd);
    if (!running()) return;
    ::kill(child, SIGTERM);
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(milliseconds(10));
    if (running()) ::kill(child, SIGKILL);
    while (running()) std::this_thread::sleep_for(milliseconds(10));
}

bool cChild::running() {
    // waitpid() yields the status of an ended child once, so it is kept here and 0 or more means
    // "ended". After that the pid may belong to another process, so send signals just after this
    // method returned true.
    if (status >= 0) return false;
    int raw = 0;
    if (::waitpid(child, &raw, WNOHANG) != child) return true;
    status = raw;
    return false;
}

void cChild::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (inputFd >= 0 && ::write(inputFd, text.data(), text.size()) < 0) return;
}

long cChild::residentKb() const { return statusField(child, "VmRSS"); }

long cChild::threads() const { return statusField(child, "Threads"); }

std::string cChild::ending() {
    // running() must come first, as it fetches the status that the macros below take apart.
    if (running()) return "";
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// The configuration and definition files must be in the folder before the child starts, since they
// are what it is given to run with.
cBenchServer::cBenchServer(const std::string& phoneLines, const std::map<std::string, std::string>& definitions,
                           long descriptorLimit, int processors)
    : serverPort(freeTcpPort()) {
    for (const auto& [name, text] : definitions) folder.write(name, text);
    // A custom provider that nobody serves: the start-up ping fails at once and nothing else uses it.
    folder.write("TelvinaServer.txt",
                 "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
                     "\nproviderProtocol=HTTP\nproviderUsername=bench\nproviderPassword=bench\n"
                     "providerPingString={\"method\":\"GET\",\"resource\":\"/ping\"}\n"
                     // Every client of a benchmark comes from 127.0.0.1 or this
                     // machine's own address; the benchmarks measure what the
                     // server does for a client it serves.
                     "serverAllowedClients=any\nserverMaxClientsPerAddress=1000000\n"
                     "serverIpAddress=127.0.0.1\nserverPort=" +
                     std::to_string(serverPort) + "\n" + phoneLines);
    // The link lets the server be started by a path inside the temporary folder without copying
    // the binary.
    fs::create_symlink(TELVINA_SERVER_BINARY, folder.path() + "TelvinaServer");
    program = std::make_unique<cChild>(std::vector<std::string>{folder.path() + "TelvinaServer"}, folder.path(),
                                       folder.path() + "output.txt", descriptorLimit, false, processors);
    // A server that does not accept within 10 seconds raises no exception: the caller checks
    // started() and can read the reason in output().
    listening = waitListening(serverPort, milliseconds(10000));
}

std::string cBenchServer::output() const { return readText(folder.path() + "output.txt"); }

cBenchPhone::cBenchPhone() : phonePort(freeTcpPort()) {
    // The input pipe is requested here because command() writes its lines to it.
    program = std::make_unique<cChild>(
        std::vector<std::string>{TELVINA_PHONESIM_BINARY, "--port", std::to_string(phonePort), "--extension", "201"},
        folder.path(), folder.path() + "output.txt", 0, true);
    const auto deadline = Clock::now() + milliseconds(5000);
    // Polls the output file, as the simulator gives no other signal here. After 5 seconds the
    // constructor returns even if the word never came.
    while (readText(folder.path() + "output.txt").find("listening") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
}

// Builds the JSON text by hand. Names with a dollar sign, such as $destinationNumber, are written
// literally; nothing is replaced here.
std::string phoneDefinition(int port, bool actionUrls) {
    std::string definition = "{\"port\": \"" + std::to_string(port) +
                             "\", \"protocol\": \"HTTP\",\n"
                             " \"makeCall\": {\"method\": \"GET\", \"resource\": "
                             "\"/api/dial?number=$destinationNumber\", \"response_timeout\": 5},\n"
                             " \"clearConnection\": {\"method\": \"GET\", \"resource\": \"/api/hangup\", "
                             "\"response_timeout\": 5}";
    if (actionUrls) {
        definition +=
            ",\n \"monitorAutoConfiguration\": {\"urls\": {\"method\": \"POST\", \"resource\": "
            "\"/api/config\", \"content_type\": \"application/x-www-form-urlencoded\", \"body\": {";
        // Empty before the first action and a comma after it, so the JSON object gets no stray
        // comma at either end.
        const char* separator = "";
        for (const char* action : {"onIncomingCall", "onCalling", "onAnswerCall", "onHangUp"}) {
            definition += std::string(separator) + "\"" + action +
                          "\": \"http://$serverUrl/?extension=$number&action=" + action +
                          "&local=$local&remote=$remote\"";
            separator = ", ";
        }
        // Closes body, urls and monitorAutoConfiguration; the brace of the whole definition
        // follows in the return.
        definition += "}}}";
    }
    return definition + "}\n";
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace bench

} // namespace telvina
