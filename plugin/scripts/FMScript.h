// FMScript: a database script that the plug-in asks the host to run (name, working file, control
// code, parameter), and the process-wide queue of scripts waiting for the host's next idle call.
// FMScript is also the value stored in the call-event and raw-pattern tables. The queue is bounded:
// a server that floods the plug-in with events costs at most kMaxQueuedScripts waiting scripts
// (the oldest give way and are counted), and one idle call hands at most kScriptsPerIdle to the
// host, so the host stays responsive while a flood drains.
//
// Threads: an FMScript value belongs to one thread at a time. schedule() may be called from any
// thread (the session's receive thread queues event scripts); runScheduledScripts(), run(), the
// constructors that compute the default working file, and isNameValid() call into the host and
// run on the host's thread only.
//
// Lock order: a caller may hold its own table lock while it calls schedule(); schedulingMutex is
// never held while the host runs a script, so nothing that a script calls can wait on it.
#pragma once

#include "FMXData.h"
#include "FMXExprEnv.h"
#include "SMutex.h"

#include <cstddef>
#include <cstdint>
#include <list>

namespace telvina {

class FMScript {
public:
    // The script-control code handed to the host with every script: 3, the host's "pause" code,
    // so that a script the user has running waits while the event's script runs, then goes on.
    static constexpr unsigned char kDefaultControl = 3;
    static constexpr std::size_t kMaxQueuedScripts = 10000;
    static constexpr std::size_t kScriptsPerIdle = 100;

    FMScript();
    explicit FMScript(const fmx::Text& name);
    // Takes the file as given (also an empty one); the default working file is not computed.
    FMScript(const fmx::Text& name, const fmx::Text& workingFile);
    FMScript(const fmx::Text& name, fmx::Data& parameter);
    FMScript(const FMScript& other);
    FMScript& operator=(FMScript other);
    ~FMScript() = default;

    const fmx::Text& getName() const { return name; }
    const fmx::Text& getWorkingFile() const { return workingFile; }
    unsigned char getControl() const { return control; }
    const fmx::Data& getParameter() const { return parameter; }

    void setName(const fmx::Text& text);
    void setWorkingFile(const fmx::Text& text);
    // Host's thread: the result of "Get(FileName)" in the host's current context.
    void setDefaultWorkingFile();
    void setParameter(const fmx::Data& value);

    // Host text equality of the script name.
    bool operator==(const fmx::Text& otherName) const { return name == otherName; }

    // True when a script of that name (in any letter case, whole name only) is in the current file.
    static bool isNameValid(const fmx::Text& scriptName, const fmx::ExprEnv& env);

    // Hands the script to the host: the host's error code, or -1 for an empty name (the host is
    // not asked). Host's thread.
    int run() const;
    // Appends a copy to the back of the queue; with the queue full, the oldest script is dropped
    // first. Any thread.
    void schedule();
    // Sets this script's own parameter, then queues a copy.
    void schedule(const fmx::Data& value);
    // Hands the first kScriptsPerIdle queued scripts (or all, when fewer wait) to the host, in
    // queue order; each leaves the queue whatever the host answers. Host's thread, from the idle
    // calls.
    static void runScheduledScripts();
    // Scripts dropped from the full queue since load. Any thread.
    static std::uint64_t droppedScripts();

    // Guards scheduledScripts and droppedCount; a plain mutex, held only for moments (never while
    // a script runs).
    static SMutex schedulingMutex;
    static std::list<FMScript> scheduledScripts; // guarded by schedulingMutex

private:
    fmx::Text name;
    fmx::Text workingFile;
    unsigned char control = kDefaultControl;
    fmx::Data parameter;

    static std::uint64_t droppedCount; // guarded by schedulingMutex
};

namespace FMUtils {

// Clears out, then appends the result of "Get(FileName)" evaluated in env; out stays empty when
// the evaluation fails.
void GetDefaultFileName(fmx::Text& out, const fmx::ExprEnv& env);
// The same in a fresh environment bound to the host's current context (host's thread).
void GetDefaultFileName(fmx::Text& out);

} // namespace FMUtils

} // namespace telvina
