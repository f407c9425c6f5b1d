// The fmhost program with a plug-in, as a child process of a test: calculations are
// written to its standard input and their results read back in order; the database scripts that
// the plug-in asks the host to run are collected as they are printed. Its standard error goes to
// a file, so that a sanitizer report can fail the test.
//
// Threads: the child's reader thread appends the output lines under mutex; the test thread calls
// the members. The destructor ends the input (fmhost then sends the shutdown message and exits) and
// kills the program if it does not end within five seconds.
#pragma once

#include "ChildProcess.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace telvina::test {

// The fmhost that a FmhostProcess runs and the plug-in bundle it loads.
struct st_FmhostProgram {
    std::vector<std::string> launcher; // the words before the program (such as wine); empty: none
    std::string program;
    std::string bundle;
};

// This build's fmhost and plug-in.
st_FmhostProgram builtFmhost();

class FmhostProcess {
public:
    // Loads the bundle with one open database file named file and the scripts (names joined by ';').
    FmhostProcess(const std::string& file, const std::string& scripts, const st_FmhostProgram& program = builtFmhost());
    ~FmhostProcess();
    FmhostProcess(const FmhostProcess&) = delete;
    FmhostProcess& operator=(const FmhostProcess&) = delete;

    // The result of one calculation as fmhost prints it: a number, a quoted text (\r for CR),
    // "! N" for an error given to the host, or "(none)" when nothing came within the wait.
    std::string calc(const std::string& calculation, std::chrono::milliseconds wait = std::chrono::seconds(15));
    // Sends idle messages until count scripts more than taken before have run, or the wait ends;
    // returns the new ones, each "FILE::NAME PARAMETER".
    std::vector<std::string> scriptsWithin(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Repeats the calculation until its result is the text, for at most the wait.
    bool waitForResult(const std::string& calculation, const std::string& result,
                       std::chrono::milliseconds wait = std::chrono::seconds(5));
    // fmhost's standard error so far.
    std::string errorOutput() const;
    // Ends the input and waits for fmhost to exit; its exit status (-1 when killed).
    int finish();

private:
    // Creates the file for fmhost's standard error; the descriptor to hand to the child.
    int openErrorFile();
    void take(const std::string& text);

    std::string errorPath;
    int errorFd = -1; // closed once the child has its copy

    mutable std::mutex mutex; // guards the two lists
    std::condition_variable arrived;
    std::vector<std::string> results; // "= ..." and "! ..." lines, prefix removed for "= "
    std::vector<std::string> scripts; // "script ..." lines, prefix removed
    std::size_t resultsTaken = 0;     // test thread only
    std::size_t scriptsTaken = 0;     // test thread only
    ChildProcess process;             // last: its reader ends before the members above go
};

// A text literal of the host's calculations for the bytes (quotes and backslashes escaped).
std::string literal(const std::string& text);

// Whether a program's standard error holds a report of the sanitizers.
bool holdsSanitizerReport(const std::string& errorOutput);

} // namespace telvina::test
