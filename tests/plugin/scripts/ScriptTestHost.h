// A minimal host for the script tests: one open file with its script names, the two calculations
// the plug-in evaluates ("Get(FileName)" and "ScriptNames(Get(FileName))"), and a record of the
// scripts it is asked to run. Installs itself as the process's host and fills gHostLink; one at a
// time, on the test's thread.
#pragma once

#include "FMXCall.h"

#include <string>
#include <vector>

namespace telvina {

namespace scripttest {

struct st_StartedScript {
    std::string file;
    std::string name;
    unsigned char control = 0;
    fmx::Data parameter;
};

class ScriptTestHost : public fmx::host::HostServices {
public:
    ScriptTestHost(std::string fileName, std::vector<std::string> scriptNames);
    ~ScriptTestHost() override;

    // Evaluations fail from now on (as when the host cannot compute them).
    void failEvaluations() { evaluationsFail = true; }
    // Called from inside each script start, before it is recorded.
    void onStart(void (*hook)()) { startHook = hook; }

    const std::vector<st_StartedScript>& started() const { return record; }
    // Name and parameter text of each started script, "name|parameter".
    std::vector<std::string> startedNames() const;
    void clear() { record.clear(); }

    fmx::errcode registerFunction(const fmx::QuadChar&, fmx::int16, const fmx::Text&, const fmx::Text&, fmx::int16,
                                  fmx::int16, fmx::uint32, fmx::ExtPluginFunction) override {
        return 0;
    }
    fmx::errcode unregisterFunction(const fmx::QuadChar&, fmx::int16) override { return 0; }
    fmx::errcode registerScriptStep(const fmx::QuadChar&, fmx::int16, const fmx::Text&, const fmx::Text&,
                                    const fmx::Text&, fmx::uint32, fmx::ExtPluginFunction) override {
        return 0;
    }
    fmx::errcode unregisterScriptStep(const fmx::QuadChar&, fmx::int16) override { return 0; }
    fmx::errcode evaluate(const fmx::ExprEnv& env, const fmx::Text& expression, fmx::Data& result) override;
    void runModalAlert(const fmx::Text&, const fmx::Text&) override {}

private:
    static fmx::errcode startScript(const fmx::Text& file, const fmx::Text& script, fmx::uchar control,
                                    const fmx::Data& parameter);
    static fmx::errcode bindEnvironment(fmx::ExprEnv& env);

    std::string fileName;
    std::vector<std::string> scriptNames;
    bool evaluationsFail = false;
    void (*startHook)() = nullptr;
    std::vector<st_StartedScript> record;
};

std::string utf8(const fmx::Text& text);
fmx::Text text(const std::string& utf8);

} // namespace scripttest

} // namespace telvina
