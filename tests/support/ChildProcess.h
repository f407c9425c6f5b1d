// A program run as a child process of a test: the test writes lines to its standard input, and a
// reader thread hands every line of its standard output, without the line feed, to a callback,
// and calls a second one when the output ends.
// Its standard error goes to a descriptor the test gives, or stays the test's own. The child is
// killed when the test process dies.
//
// Threads: the reader thread only calls the callbacks, which guard whatever it touches; every
// other member is called from one test thread. The destructor ends the input, waits up to three
// seconds for the exit, kills the program if it still runs, then joins the reader.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace telvina::test {

class ChildProcess {
public:
    using LineHandler = std::function<void(const std::string&)>;
    using EndHandler = std::function<void()>;

    // arguments[0] is the program's path. Throws std::runtime_error when it cannot be started.
    ChildProcess(std::vector<std::string> arguments, LineHandler onLine, EndHandler onEnd = {}, int errorFd = -1);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes the line and a line feed; throws std::runtime_error when the input is gone.
    void writeLine(const std::string& line);
    // Ends the input; the programs under test take that as the end of their run.
    void closeInput();
    // The exit status (128 + the signal's number for a signal); -1 while it still runs after wait.
    int waitExit(std::chrono::milliseconds wait);
    // Ends the input, waits up to wait for the exit and kills the program if it still runs; the
    // exit status, -1 when it had to be killed.
    int finish(std::chrono::milliseconds wait);

private:
    void readOutput(int fd);

    LineHandler onLine;
    EndHandler onEnd;
    pid_t pid = -1;
    int input = -1;
    bool exited = false;
    int exitStatus = -1;
    std::thread reader;
};

// A program run to its end: its exit status (-1 when it had to be killed) and its standard output.
struct st_ProgramRun {
    int status = -1;
    std::string output; // every line with its line feed
};

// Runs arguments (arguments[0] the program's path) with no input, its standard error dropped,
// waiting up to wait for its end.
st_ProgramRun runProgram(std::vector<std::string> arguments, std::chrono::milliseconds wait = std::chrono::seconds(10));

} // namespace telvina::test
