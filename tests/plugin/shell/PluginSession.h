// The built plug-in loaded into the test process by the stand-in host, with one open database
// file "Calls" and its scripts; calculations go through the host as a database would send them,
// and the scripts the plug-in starts are recorded. PeerSession adds a scripted STLI server that
// the plug-in is connected to.
// Both belong to the test's thread (the plug-in's receive thread only reaches the module).
#pragma once

#include "ShellTestSupport.h"
#include "StliPeer.h"
#include "cPluginHost.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace telvina {

namespace shelltest {

using Lines = std::vector<std::string>;

class PluginSession {
public:
    PluginSession();
    ~PluginSession(); // sends the shutdown message
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    // The result as fmhost shows it (a number, or a quoted text with \r for CR), or "! " and the
    // error the function gave the host.
    std::string calc(const std::string& calculation);
    // One idle message of the kind; the scripts started meanwhile, each "name value".
    Lines idle(int kind = fmx::kIdleSafe);
    // Repeats the calculation until its result holds the text, for at most the wait.
    bool waitForResult(const std::string& calculation, const std::string& text,
                       std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Idle messages until count scripts have been started (or the wait ends); returns them all.
    Lines scriptsWithin(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5));

    cPluginHost& host() { return *host_; }

private:
    TempFolder folder;
    std::unique_ptr<cPluginHost> host_;
    Lines started;
};

// A calculation's text literal for a byte string (quotes and backslashes escaped).
std::string literal(const std::string& text);

class PeerSession {
public:
    // Connects the plug-in to the peer; the peer answers like a server, and "Flush" and "Sync" at once.
    PeerSession();

    // Phone_SetScriptEvent(device; event; script) and its result.
    std::string setScript(const std::string& device, const std::string& event, const std::string& script);
    std::string setRawScript(const std::string& pattern, const std::string& script);
    // Waits until the plug-in has handled every chunk pushed before: two requests in turn. The
    // first reply may share a chunk with pushed bytes; the second is read only after the receive
    // thread has handled that chunk, since the request for it goes out once the first is stored.
    void sync();
    // Pushes the bytes, then sync.
    void pushAndSync(const std::string& bytes);
    // Pushes the bytes, syncs, and returns the scripts of one idle message.
    Lines scriptsFor(const std::string& bytes);
    std::string connect();

    telvina::test::StliPeer peer;
    PluginSession plugin;
};

// The names of the scripts of the file "Calls".
extern const char* const kScriptNames;

} // namespace shelltest

} // namespace telvina
