/*
 * Stands in for the host: it answers two fixed calculations and records script starts without
 * running anything. The constructor publishes the object through gActive, the host services and
 * the function pointers in gHostLink. Those functions are static and have no object of their own,
 * so they reach it through gActive. bindEnvironment marks an environment with the active object,
 * and evaluate refuses one that does not carry that mark, so binding has to come first. The
 * destructor withdraws all of this.
 */
#include "ScriptTestHost.h"

#include "FMUtils.h"

namespace telvina {

namespace scripttest {
namespace {

// Not owned: set and cleared by the object itself, and null while none exists.
ScriptTestHost* gActive = nullptr;

} // namespace

std::string utf8(const fmx::Text& value) { return FMUtils::FMText2SString(value, fmx::kEncodingUTF8).str(); }

fmx::Text text(const std::string& bytes) {
    fmx::Text value;
    value.AssignWithLength(bytes.data(), static_cast<fmx::uint32>(bytes.size()), fmx::kEncodingUTF8);
    return value;
}

ScriptTestHost::ScriptTestHost(std::string file, std::vector<std::string> names)
    : fileName(std::move(file)), scriptNames(std::move(names)) {
    gActive = this;
    fmx::host::install(this);
    gHostLink.startScript = &ScriptTestHost::startScript;
    gHostLink.currentEnvironment = &ScriptTestHost::bindEnvironment;
}

ScriptTestHost::~ScriptTestHost() {
    gHostLink = st_HostLink();
    fmx::host::install(nullptr);
    gActive = nullptr;
}

std::vector<std::string> ScriptTestHost::startedNames() const {
    std::vector<std::string> names;
    for (const st_StartedScript& script : record)
        names.push_back(script.name + "|" + utf8(script.parameter.GetAsText()));
    return names;
}

fmx::errcode ScriptTestHost::evaluate(const fmx::ExprEnv& env, const fmx::Text& expression, fmx::Data& result) {
    if (evaluationsFail || env.hostContext() != this) return fmx::kErrCalculation;
    const std::string calculation = utf8(expression);
    std::string value;
    if (calculation == "Get(FileName)") {
        value = fileName;
    } else if (calculation == "ScriptNames(Get(FileName))") {
        // The return goes between names, not after the last: A and B give "A\rB".
        for (const std::string& name : scriptNames) value += (value.empty() ? "" : "\r") + name;
    } else {
        return fmx::kErrCalculation;
    }
    result.SetAsText(text(value), fmx::Locale(1));
    return 0;
}

fmx::errcode ScriptTestHost::startScript(const fmx::Text& file, const fmx::Text& script, fmx::uchar control,
                                         const fmx::Data& parameter) {
    if (!gActive) return fmx::kErrUnavailable;
    // The hook runs before the entry is added, so code called from it does not yet see this start
    // in the record.
    if (gActive->startHook) gActive->startHook();
    gActive->record.push_back({utf8(file), utf8(script), control, parameter});
    // A start without a script name is recorded too, although it reports an error.
    return script.GetSize() == 0 ? fmx::kErrBadParameter : 0;
}

fmx::errcode ScriptTestHost::bindEnvironment(fmx::ExprEnv& env) {
    if (!gActive) return fmx::kErrUnavailable;
    env.setHostContext(gActive);
    return 0;
}

} // namespace scripttest

} // namespace telvina
