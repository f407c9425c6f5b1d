#include "FMScript.h"

#include "FMUtils.h"

#include <algorithm>
#include <iterator>

namespace telvina {

// The queue outlives every other static object of the plug-in (constructed first, destroyed last):
// the STLI client's receive thread may still queue scripts while the plug-in's statics go away.
SMutex FMScript::schedulingMutex __attribute__((init_priority(200)));
std::list<FMScript> FMScript::scheduledScripts __attribute__((init_priority(200)));
std::uint64_t FMScript::droppedCount = 0;

namespace {

// A value copied through its text form and turned back into its own type, so that a number,
// date or time stays one.
void copyParameter(const fmx::Data& source, fmx::Data& destination) {
    destination.SetAsText(source.GetAsText(), source.GetLocale(), fmx::Data::kDTText);
    const fmx::int32 type = source.GetNativeType();
    if (type != fmx::Data::kDTText) destination.ConvertData(type);
}

fmx::Text textOf(const char* ascii) {
    fmx::Text text;
    text.Assign(ascii, fmx::kEncodingNative);
    return text;
}

} // namespace

namespace FMUtils {

void GetDefaultFileName(fmx::Text& out, const fmx::ExprEnv& env) {
    out.DeleteText(0);
    fmx::Data result;
    if (env.Evaluate(textOf("Get(FileName)"), result) == 0) out.AppendText(result.GetAsText());
}

void GetDefaultFileName(fmx::Text& out) {
    fmx::ExprEnv env;
    if (gHostLink.currentEnvironment) gHostLink.currentEnvironment(env);
    GetDefaultFileName(out, env);
}

} // namespace FMUtils

FMScript::FMScript() { setDefaultWorkingFile(); }

FMScript::FMScript(const fmx::Text& scriptName) {
    setName(scriptName);
    setDefaultWorkingFile();
}

FMScript::FMScript(const fmx::Text& scriptName, const fmx::Text& file) {
    setName(scriptName);
    setWorkingFile(file);
}

FMScript::FMScript(const fmx::Text& scriptName, fmx::Data& value) {
    setName(scriptName);
    setDefaultWorkingFile();
    setParameter(value);
}

FMScript::FMScript(const FMScript& other) : name(other.name), workingFile(other.workingFile), control(other.control) {
    copyParameter(other.parameter, parameter);
}

FMScript& FMScript::operator=(FMScript other) {
    setName(other.name);
    setWorkingFile(other.workingFile);
    control = other.control;
    copyParameter(other.parameter, parameter);
    return *this;
}

void FMScript::setName(const fmx::Text& text) {
    name.DeleteText(0);
    name.AppendText(text);
}

void FMScript::setWorkingFile(const fmx::Text& text) {
    workingFile.DeleteText(0);
    workingFile.AppendText(text);
}

void FMScript::setDefaultWorkingFile() { FMUtils::GetDefaultFileName(workingFile); }

void FMScript::setParameter(const fmx::Data& value) { copyParameter(value, parameter); }

bool FMScript::isNameValid(const fmx::Text& scriptName, const fmx::ExprEnv& env) {
    fmx::Data list;
    if (env.Evaluate(textOf("ScriptNames(Get(FileName))"), list) != 0) return false;
    // One name per line: framing both in CRs makes only a whole line match.
    fmx::Text haystack = textOf("\r\r");
    haystack.InsertText(list.GetAsText(), 1);
    fmx::Text needle = textOf("\r\r");
    needle.InsertText(scriptName, 1);
    return haystack.FindIgnoringCase(needle, 0) != fmx::kNotFound;
}

int FMScript::run() const {
    if (name.GetSize() == 0) return -1;
    if (!gHostLink.startScript) return fmx::kErrUnavailable;
    return gHostLink.startScript(workingFile, name, control, parameter);
}

void FMScript::schedule() {
    FMScript copy(*this);
    std::list<FMScript> dropped; // freed after the lock is released
    SMutexLocker hold(schedulingMutex);
    if (scheduledScripts.size() >= kMaxQueuedScripts) {
        dropped.splice(dropped.end(), scheduledScripts, scheduledScripts.begin());
        ++droppedCount;
    }
    scheduledScripts.push_back(std::move(copy));
}

std::uint64_t FMScript::droppedScripts() {
    SMutexLocker hold(schedulingMutex);
    return droppedCount;
}

void FMScript::schedule(const fmx::Data& value) {
    setParameter(value);
    schedule();
}

void FMScript::runScheduledScripts() {
    // The scripts are taken off the queue first and run without the lock: a host that runs a
    // script at once may let it call the plug-in, which must not find the queue locked.
    std::list<FMScript> due;
    {
        SMutexLocker hold(schedulingMutex);
        auto last = scheduledScripts.begin();
        std::advance(last, std::min(kScriptsPerIdle, scheduledScripts.size()));
        due.splice(due.end(), scheduledScripts, scheduledScripts.begin(), last);
    }
    try {
        while (!due.empty()) {
            due.front().run();
            due.pop_front();
        }
    } catch (...) {
        // A host failure leaves the scripts not yet handed over at the front, in their order.
        SMutexLocker hold(schedulingMutex);
        scheduledScripts.splice(scheduledScripts.begin(), due);
        throw;
    }
}

} // namespace telvina
