// cPluginHost: the database host as a plug-in sees it. Loads a plug-in module, sends it the
// host's messages, keeps what it registers, models one open database file with its script
// names, evaluates calculations (cCalculation) and records the scripts the plug-in asks it to
// run. One instance at a time per process (it installs itself as the SDK's host).
//
// Threads: every call runs on the thread that owns the instance (the host's thread); the
// plug-in's entry points and callbacks are called on it too.
#pragma once

#include "FMXCall.h"
#include "HostBundle.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace telvina {

struct st_HostOptions {
    std::string pluginPath; // the bundle folder or the module inside it
    fmx::int16 extensionVersion = 57;
    std::string fileName = "Untitled";
    std::vector<std::string> scriptNames;
};

struct st_RegisteredFunction {
    fmx::int16 id = 0;
    std::string name;
    std::string prototype;
    fmx::int16 minParameters = 0;
    fmx::int16 maxParameters = 0;
    fmx::uint32 flags = 0;
    fmx::ExtPluginFunction entry = nullptr;
};

struct st_RegisteredStep {
    std::string name;
    std::string definition;
    std::string description;
    fmx::uint32 flags = 0;
    fmx::ExtPluginFunction entry = nullptr;
};

struct st_ScriptRequest {
    std::string file;
    std::string name;
    fmx::uchar control = 0;
    fmx::Data parameter;
};

class cPluginHost : public fmx::host::HostServices {
public:
    // Loads the module; throws std::runtime_error when it cannot be loaded.
    explicit cPluginHost(st_HostOptions options);
    ~cPluginHost() override;
    cPluginHost(const cPluginHost&) = delete;
    cPluginHost& operator=(const cPluginHost&) = delete;

    // Messages; initialise returns the plug-in's answer.
    std::intptr_t initialise();
    void idle(fmx::int32 idleKind);
    void shutdown();
    void preferences();
    // Sends a get-string message with a buffer of `capacity` units that holds `initial`.
    std::u16string getString(fmx::int32 kind, fmx::uint32 capacity, const std::u16string& initial = u"");

    // Evaluates a calculation in the host's current context.
    fmx::errcode calculate(const std::string& calculation, fmx::Data& result);

    const std::map<fmx::int16, st_RegisteredFunction>& functions() const { return functions_; }
    const std::map<fmx::int16, st_RegisteredStep>& steps() const { return steps_; }
    const std::string& fileName() const { return options_.fileName; }
    const std::vector<std::string>& scriptNames() const { return options_.scriptNames; }
    const st_RegisteredFunction* findFunction(const std::string& name) const;

    // Test hooks: refuse one step id; observe script requests and modal alerts.
    void refuseStep(fmx::int16 stepId) { refusedSteps_.insert(stepId); }
    void onScriptRequest(std::function<void(const st_ScriptRequest&)> sink) { scriptSink_ = std::move(sink); }
    void onModalAlert(std::function<void()> hook) { alertHook_ = std::move(hook); }

    // HostServices
    fmx::errcode registerFunction(const fmx::QuadChar& pluginId, fmx::int16 functionId, const fmx::Text& name,
                                  const fmx::Text& prototype, fmx::int16 minParameters, fmx::int16 maxParameters,
                                  fmx::uint32 flags, fmx::ExtPluginFunction entry) override;
    fmx::errcode unregisterFunction(const fmx::QuadChar& pluginId, fmx::int16 functionId) override;
    fmx::errcode registerScriptStep(const fmx::QuadChar& pluginId, fmx::int16 stepId, const fmx::Text& name,
                                    const fmx::Text& definition, const fmx::Text& description, fmx::uint32 flags,
                                    fmx::ExtPluginFunction entry) override;
    fmx::errcode unregisterScriptStep(const fmx::QuadChar& pluginId, fmx::int16 stepId) override;
    fmx::errcode evaluate(const fmx::ExprEnv& env, const fmx::Text& expression, fmx::Data& result) override;
    void runModalAlert(const fmx::Text& title, const fmx::Text& message) override;

private:
    fmx::ExternCallBlock newBlock(fmx::uchar messageKind) const;
    void send(fmx::ExternCallBlock& block);
    static fmx::errcode startScript(const fmx::Text& file, const fmx::Text& script, fmx::uchar control,
                                    const fmx::Data& parameter);
    static fmx::errcode bindCurrentEnvironment(fmx::ExprEnv& env);

    st_HostOptions options_;
    std::unique_ptr<hostbundle::Bundle> bundle_;
    void* module_ = nullptr;
    fmx::ExternCallProc entry_ = nullptr;
    std::map<fmx::int16, st_RegisteredFunction> functions_;
    std::map<fmx::int16, st_RegisteredStep> steps_;
    std::set<fmx::int16> refusedSteps_;
    std::function<void(const st_ScriptRequest&)> scriptSink_;
    std::function<void()> alertHook_;
};

// UTF-8 bytes of a host text.
std::string utf8Of(const fmx::Text& text);
fmx::Text textOf(const std::string& utf8);
// A value as fmhost prints it: a number as the host shows it, else a quoted text with CR, LF,
// tab, backslash and quote written as \r, \n, \t, \\ and \".
std::string formatValue(const fmx::Data& value);
// Text with CR, LF, tab and backslash written as \r, \n, \t and \\ (and quotes when asked).
std::string escapeText(const std::string& utf8, bool escapeQuotes);

} // namespace telvina
