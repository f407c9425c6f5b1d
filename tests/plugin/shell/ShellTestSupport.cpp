/*
 * Gives the shell tests their files and processes: temporary folders that remove themselves,
 * private copies of the built plug-in bundle, and runs of the fmhost program. A run passes its
 * input and collects its output through files in a temporary folder, waits for the child with a
 * time limit, and reads the files back before the folder is removed. Set-up failures throw, while
 * a child's failure is reported through its exit code.
 */
#include "ShellTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace telvina {

namespace shelltest {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a run whose output file was never
// created shows no output.
std::string readWhole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeWhole(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// Returns the exit code, or 128 plus the signal number if a signal ended the child, so an abort
// (signal 6) gives 134. At the limit the child is killed and then waited for, so that no zombie
// remains, and the result is -1.
int waitWithLimit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TempFolder::TempFolder() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real path.
    std::string pattern = (fs::temp_directory_path() / "telvina-shell-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The overload with an error code does not throw, which matters in a destructor: a failed
    // removal just leaves the folder behind.
    std::error_code error;
    fs::remove_all(path_, error);
}

std::string TempFolder::makeFolder(const std::string& relative) const {
    const fs::path folder = fs::path(path_) / relative;
    fs::create_directories(folder);
    return folder.string();
}

std::string builtStrings() { return readWhole(fs::path(TELVINA_PLUGIN_BUNDLE) / "Resources/Localizable.strings"); }

// A given strings text replaces the built one even when it is empty; only an absent value falls
// back to it. The library copy throws if the target already exists, so a folder can take a bundle
// of the same name only once.
std::string copyBundle(const std::string& folder, const std::string& bundleName,
                       const std::optional<std::string>& strings) {
    const fs::path bundle = fs::path(folder) / bundleName;
    fs::create_directories(bundle / "Resources");
    fs::copy_file(fs::path(TELVINA_PLUGIN_BUNDLE) / "TelvinaPlugin.so", bundle / "TelvinaPlugin.so");
    writeWhole(bundle / "Resources/Localizable.strings", strings ? *strings : builtStrings());
    return bundle.string();
}

std::vector<std::string> st_FmhostRun::lines() const {
    std::vector<std::string> result;
    std::istringstream stream(out);
    // A final newline does not add an empty last line, but blank lines in between are kept.
    std::string line;
    while (std::getline(stream, line)) result.push_back(line);
    return result;
}

st_FmhostRun runFmhost(const std::vector<std::string>& arguments, const std::string& input) {
    TempFolder io;
    // Files are used instead of pipes, so a child with much output cannot block on a full pipe
    // while the parent is only waiting for it to exit.
    const fs::path in = fs::path(io.path()) / "in", out = fs::path(io.path()) / "out",
                   err = fs::path(io.path()) / "err";
    writeWhole(in, input);
    std::vector<std::string> words{TELVINA_FMHOST_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in words, so words must not change from here until the
    // child has called execv. The null pointer added below marks the end of the list.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int fdIn = ::open(in.c_str(), O_RDONLY);
        const int fdOut = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int fdErr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child must never return into the test program, so it leaves with _exit, which skips
        // the exit handlers and buffers copied from the parent. Code 126 means a file could not be
        // opened, and 127 that the program could not be started.
        if (fdIn < 0 || fdOut < 0 || fdErr < 0) ::_exit(126);
        ::dup2(fdIn, 0);
        ::dup2(fdOut, 1);
        ::dup2(fdErr, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    st_FmhostRun run;
    run.exitCode = waitWithLimit(pid, std::chrono::seconds(30));
    run.out = readWhole(out);
    run.err = readWhole(err);
    return run;
}

} // namespace shelltest

} // namespace telvina
