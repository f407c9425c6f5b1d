// A lack of descriptors or memory while the plain port's accept loops take connections. The
// connection that could not be taken stays in the backlog, and so does the listening socket: the
// loop tries again after retry, and takes it as soon as a session has ended.
//
// While descriptors are short, each one that a session frees is taken by the next connection and
// the accept after it fails again, a shortage and its end every few milliseconds. Only the first
// of a minute is logged (with its end, "Accepting connections again."), and the next logged one
// counts those left out.
//
// Threads: every accept loop of the plain port. mutex guards the episode's record; inShortage is
// also read without it, so that an accept outside any shortage takes no lock.
#pragma once

#include "LogWriter.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace telvina {

class cAcceptShortage {
public:
    cAcceptShortage(std::shared_ptr<LogWriter> log, std::string logAddress);

    // An accept failed for lack of what error names.
    void note(int error);
    // An accept succeeded: a shortage that ran is over.
    void end();
    static bool isShortage(int error);

    static constexpr std::chrono::milliseconds retry{50};
    static constexpr std::chrono::seconds logInterval{60};

private:
    const std::shared_ptr<LogWriter> log;
    const std::string logAddress;
    std::atomic<bool> inShortage{false};
    std::mutex mutex; // guards the fields below
    // Whether this shortage was logged, when one last was, how many were not since.
    bool logged = false;
    bool everLogged = false;
    std::chrono::steady_clock::time_point lastLog;
    std::size_t unlogged = 0;
};

} // namespace telvina
