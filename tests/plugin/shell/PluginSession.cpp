/*
 * Drives the loaded plug-in for the shell tests: calculations go in as text, and results and
 * started scripts come back as strings that a test can compare. The host's script callback appends
 * to one shared list, which each idle message clears first and then returns. PeerSession prepares
 * its scripted server before connecting, and uses two raw commands in turn to know that pushed
 * bytes have been handled. The waiting helpers poll every 10 milliseconds until a deadline.
 */
#include "PluginSession.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace telvina {

namespace shelltest {

// The list is split at semicolons only, and the two adjacent literals join, so "Do Not Disturb" is
// one name.
const char* const kScriptNames =
    "Ring;Answered;Hang Up;Calling;Queued;Diverted;Failed;Raw A;Raw B;Raw C;Conference;Deflect;Do Not "
    "Disturb;Forwarding";

namespace {

std::vector<std::string> splitNames(const std::string& list) {
    std::vector<std::string> names;
    std::stringstream stream(list);
    for (std::string name; std::getline(stream, name, ';');) names.push_back(name);
    return names;
}

} // namespace

// Puts a backslash before each quote or backslash, so a"b becomes "a\"b" with its outer quotes.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

PluginSession::PluginSession() {
    st_HostOptions options;
    options.pluginPath = copyBundle(folder.makeFolder("plugin"));
    options.fileName = "Calls";
    options.scriptNames = splitNames(kScriptNames);
    host_ = std::make_unique<cPluginHost>(options);
    // Set before initialise so that no script request can go unrecorded. The callback keeps this
    // pointer, which is one reason the class must not be copied.
    host_->onScriptRequest([this](const st_ScriptRequest& request) {
        started.push_back(request.name + " " + formatValue(request.parameter));
    });
    // A constructor cannot use the ASSERT macros, which return from the function, so a refused
    // start is reported and the test goes on.
    EXPECT_EQ(host_->initialise(), fmx::kInitAccepted);
}

// The body runs before the members are destroyed, so the script list and the bundle folder still
// exist while the plug-in shuts down.
PluginSession::~PluginSession() { host_->shutdown(); }

std::string PluginSession::calc(const std::string& calculation) {
    fmx::Data result;
    const fmx::errcode error = host_->calculate(calculation, result);
    return error ? "! " + std::to_string(error) : formatValue(result);
}

// Clearing first means that scripts recorded since the previous idle message, for example during a
// calculation, are not in the result.
Lines PluginSession::idle(int kind) {
    started.clear();
    host_->idle(kind);
    return started;
}

// The calculation runs before the deadline is looked at, so it is tried at least once even with a
// wait of zero.
bool PluginSession::waitForResult(const std::string& calculation, const std::string& text,
                                  std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (calc(calculation).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Can return more than count, since the scripts of one idle message are kept together, or fewer
// when the time runs out. The caller has to compare the list itself.
Lines PluginSession::scriptsWithin(std::size_t count, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Lines all;
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& script : idle()) all.push_back(script);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return all;
}

// The replies are in place before connect, because the plug-in may send its first request as soon
// as it is connected.
PeerSession::PeerSession() {
    peer.answerLikeServer();
    peer.on("Flush", {telvina::test::say("error_ind SUCCESS Flush\r\n")});
    peer.on("Sync", {telvina::test::say("error_ind SUCCESS Sync\r\n")});
    EXPECT_EQ(plugin.calc("Phone_Set(\"serverCommunicationDelay\"; 0)"), "0");
    EXPECT_EQ(connect(), "0");
}

std::string PeerSession::connect() {
    return plugin.calc("Phone_Connect(\"127.0.0.1\"; \"" + std::to_string(peer.port()) + "\")");
}

std::string PeerSession::setScript(const std::string& device, const std::string& event, const std::string& script) {
    return plugin.calc("Phone_SetScriptEvent(" + literal(device) + "; " + literal(event) + "; " + literal(script) +
                       ")");
}

std::string PeerSession::setRawScript(const std::string& pattern, const std::string& script) {
    return plugin.calc("Phone_SetScriptRawEvent(" + literal(pattern) + "; " + literal(script) + ")");
}

void PeerSession::sync() {
    EXPECT_EQ(plugin.calc("Phone_RawCommand(\"Flush\")"), "0");
    EXPECT_EQ(plugin.calc("Phone_RawCommand(\"Sync\")"), "0");
}

void PeerSession::pushAndSync(const std::string& bytes) {
    EXPECT_TRUE(peer.push(bytes));
    sync();
}

// One idle message is enough here, without polling, because sync returns only after the pushed
// bytes have been handled.
Lines PeerSession::scriptsFor(const std::string& bytes) {
    pushAndSync(bytes);
    return plugin.idle();
}

} // namespace shelltest

} // namespace telvina
