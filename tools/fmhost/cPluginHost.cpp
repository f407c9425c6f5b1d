/*
 * Loads a plug-in module and carries calls in both directions. Outward, newBlock builds a message
 * block and send passes it to the module's single entry point. Inward, the plug-in registers
 * functions and steps through the HostServices methods, or calls the static callbacks placed in
 * the block, which find the instance through gActiveHost. What lands in functions_ is what
 * cCalculation finds by name when it evaluates a calculation. The constructor and destructor only
 * load and unload; sending initialise first and shutdown last is up to the owner.
 */
#include "cPluginHost.h"

#include "cCalculation.h"

#include "Modules.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace telvina {

namespace {

namespace fs = std::filesystem;

constexpr fmx::errcode kErrScriptMissing = 104;
constexpr fmx::errcode kErrFileMissing = 100;
const char16_t kApplicationVersion[] = u"Telvina stand-in host 1.0";

// The instance the plug-in's callbacks reach (function pointers carry no context).
cPluginHost* gActiveHost = nullptr;

// Changes A to Z only. The bytes of multi-byte UTF-8 characters pass through untouched, so names
// that differ in the case of an accented letter do not match.
std::string lowercaseAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The module of a bundle folder: <folder stem> with the platform's module suffix, else the first
// module inside.
std::string moduleInFolder(const fs::path& folder) {
    // stem drops the last extension: for a folder Sample.bundle this looks for Sample plus the
    // module suffix inside it.
    const fs::path named = folder / (folder.stem().string() + platform::kModuleSuffix);
    if (fs::is_regular_file(named)) return named.string();
    // With the error code, a folder that cannot be opened gives an empty range and so ends in the
    // runtime_error below.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == platform::kModuleSuffix) return entry.path().string();
    throw std::runtime_error("no module in bundle folder " + folder.string());
}

} // namespace

std::string utf8Of(const fmx::Text& text) {
    // Three bytes for each UTF-16 unit are enough: a surrogate pair needs four bytes but counts as
    // two units. The extra byte keeps the buffer non-empty for an empty text; resize then cuts it
    // to what was written.
    std::string buffer(text.GetSize() * 3 + 1, '\0');
    const fmx::uint32 written =
        text.GetBytes(buffer.data(), static_cast<fmx::uint32>(buffer.size()), 0, fmx::kSizeEnd, fmx::kEncodingUTF8);
    buffer.resize(written);
    return buffer;
}

fmx::Text textOf(const std::string& utf8) {
    fmx::Text text;
    text.AssignWithLength(utf8.data(), static_cast<fmx::uint32>(utf8.size()), fmx::kEncodingUTF8);
    return text;
}

// Works byte by byte, which suits UTF-8 because the bytes of multi-byte characters never equal
// these ASCII cases. The backslash is escaped even when quotes are not, or a backslash followed by
// n would look like an escaped LF.
std::string escapeText(const std::string& utf8, bool escapeQuotes) {
    std::string out;
    for (char c : utf8) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += escapeQuotes ? "\\\"" : "\"";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The quoted form uses the escapes that cCalculation::text reads, so a printed text can be entered
// again as a calculation.
std::string formatValue(const fmx::Data& value) {
    if (value.GetNativeType() == fmx::Data::kDTNumber) return value.GetAsNumber().ToDisplayString();
    return "\"" + escapeText(utf8Of(value.GetAsText()), true) + "\"";
}

cPluginHost::cPluginHost(st_HostOptions options) : options_(std::move(options)) {
    if (gActiveHost) throw std::runtime_error("another host is active in this process");
    const fs::path path(options_.pluginPath);
    const bool isFolder = fs::is_directory(path);
    const std::string modulePath = isFolder ? moduleInFolder(path) : path.string();
    // The bundle stands for the folder itself, or for the folder around the module when the path
    // names the module directly.
    bundle_ = std::make_unique<hostbundle::Bundle>(isFolder ? path.string() : path.parent_path().string());
    std::string failure;
    module_ = platform::openModule(modulePath, failure);
    if (!module_) throw std::runtime_error("cannot load plug-in: " + failure);
    entry_ = reinterpret_cast<fmx::ExternCallProc>(platform::moduleFunction(module_, "FMExternCallProc"));
    // The destructor does not run for a constructor that throws, so the module has to be closed
    // here.
    if (!entry_) {
        platform::closeModule(module_);
        throw std::runtime_error("plug-in has no FMExternCallProc: " + modulePath);
    }
    // The process-wide pointers are set after the checks above that throw, so a failed load does
    // not leave them pointing at a dead object.
    gActiveHost = this;
    fmx::host::install(this);
}

// The callbacks are disconnected before the module is unloaded. bundle_ is destroyed after this
// body, so the instance pointer given out in the blocks stays valid until the module is closed. No
// shutdown message is sent from here.
cPluginHost::~cPluginHost() {
    fmx::host::install(nullptr);
    gActiveHost = nullptr;
    platform::closeModule(module_);
}

fmx::ExternCallBlock cPluginHost::newBlock(fmx::uchar messageKind) const {
    fmx::ExternCallBlock block;
    block.extensionVersion = options_.extensionVersion;
    block.messageKind = messageKind;
    // A borrowed pointer; bundle_ keeps ownership.
    block.instance = bundle_.get();
    block.startScript = &cPluginHost::startScript;
    block.currentEnvironment = &cPluginHost::bindCurrentEnvironment;
    return block;
}

// The plug-in answers in the same block, so callers read block.result after this returns.
void cPluginHost::send(fmx::ExternCallBlock& block) { entry_(&block); }

std::intptr_t cPluginHost::initialise() {
    fmx::ExternCallBlock block = newBlock(fmx::kMsgInit);
    block.parameter2 = reinterpret_cast<std::intptr_t>(kApplicationVersion);
    send(block);
    return block.result;
}

void cPluginHost::idle(fmx::int32 idleKind) {
    fmx::ExternCallBlock block = newBlock(fmx::kMsgIdle);
    block.parameter1 = idleKind;
    send(block);
}

void cPluginHost::shutdown() {
    fmx::ExternCallBlock block = newBlock(fmx::kMsgShutdown);
    send(block);
}

void cPluginHost::preferences() {
    fmx::ExternCallBlock block = newBlock(fmx::kMsgAppPrefs);
    send(block);
}

std::u16string cPluginHost::getString(fmx::int32 kind, fmx::uint32 capacity, const std::u16string& initial) {
    // Large enough for the stated capacity and for initial with its terminator. With capacity 4
    // and six initial units the buffer has 7, while the plug-in is still told 4.
    std::u16string buffer(std::max<std::size_t>(capacity, initial.size() + 1), u'\0');
    buffer.replace(0, initial.size(), initial);
    fmx::ExternCallBlock block = newBlock(fmx::kMsgGetString);
    block.parameter1 = kind;
    block.parameter3 = capacity;
    // result carries the buffer's address in; the answer is then read from the buffer up to its
    // first NUL.
    block.result = reinterpret_cast<std::intptr_t>(buffer.data());
    send(block);
    return std::u16string(buffer.c_str());
}

fmx::errcode cPluginHost::calculate(const std::string& calculation, fmx::Data& result) {
    fmx::ExprEnv env;
    // Marks the environment as this host's; evaluate refuses an environment with another context.
    bindCurrentEnvironment(env);
    // Each evaluation gets its own parser, so a plug-in function that calls back into evaluate
    // does not disturb the outer cursor.
    return cCalculation(*this, env).evaluate(calculation, result);
}

// Searches in id order, so the lowest id wins if two names match. The pointer refers to the map's
// own entry and is valid until that id is unregistered.
const st_RegisteredFunction* cPluginHost::findFunction(const std::string& name) const {
    const std::string wanted = lowercaseAscii(name);
    for (const auto& [id, function] : functions_)
        if (lowercaseAscii(function.name) == wanted) return &function;
    return nullptr;
}

fmx::errcode cPluginHost::registerFunction(const fmx::QuadChar&, fmx::int16 functionId, const fmx::Text& name,
                                           const fmx::Text& prototype, fmx::int16 minParameters,
                                           fmx::int16 maxParameters, fmx::uint32 flags, fmx::ExtPluginFunction entry) {
    if (!entry) return fmx::kErrBadParameter;
    // Registering an id again replaces its entry.
    functions_[functionId] = {functionId, utf8Of(name), utf8Of(prototype), minParameters, maxParameters, flags, entry};
    return fmx::kNoError;
}

fmx::errcode cPluginHost::unregisterFunction(const fmx::QuadChar&, fmx::int16 functionId) {
    return functions_.erase(functionId) ? fmx::kNoError : fmx::kErrBadParameter;
}

fmx::errcode cPluginHost::registerScriptStep(const fmx::QuadChar&, fmx::int16 stepId, const fmx::Text& name,
                                             const fmx::Text& definition, const fmx::Text& description,
                                             fmx::uint32 flags, fmx::ExtPluginFunction entry) {
    if (!entry || refusedSteps_.count(stepId)) return fmx::kErrRefused;
    steps_[stepId] = {utf8Of(name), utf8Of(definition), utf8Of(description), flags, entry};
    return fmx::kNoError;
}

fmx::errcode cPluginHost::unregisterScriptStep(const fmx::QuadChar&, fmx::int16 stepId) {
    return steps_.erase(stepId) ? fmx::kNoError : fmx::kErrBadParameter;
}

fmx::errcode cPluginHost::evaluate(const fmx::ExprEnv& env, const fmx::Text& expression, fmx::Data& result) {
    if (env.hostContext() != this) return fmx::kErrUnavailable;
    return cCalculation(*this, env).evaluate(utf8Of(expression), result);
}

void cPluginHost::runModalAlert(const fmx::Text&, const fmx::Text&) {
    if (alertHook_) alertHook_();
}

fmx::errcode cPluginHost::startScript(const fmx::Text& file, const fmx::Text& script, fmx::uchar control,
                                      const fmx::Data& parameter) {
    cPluginHost* host = gActiveHost;
    if (!host) return fmx::kErrUnavailable;
    st_ScriptRequest request{utf8Of(file), utf8Of(script), control, parameter};
    // The sink sees the request before the names are checked, so requests that end in an error are
    // reported too.
    if (host->scriptSink_) host->scriptSink_(request);
    if (lowercaseAscii(request.file) != lowercaseAscii(host->options_.fileName)) return kErrFileMissing;
    // kNoError means only that the open file lists the script; nothing is run.
    for (const std::string& name : host->options_.scriptNames)
        if (lowercaseAscii(name) == lowercaseAscii(request.name)) return fmx::kNoError;
    return kErrScriptMissing;
}

fmx::errcode cPluginHost::bindCurrentEnvironment(fmx::ExprEnv& env) {
    if (!gActiveHost) return fmx::kErrUnavailable;
    env.setHostContext(gActiveHost);
    return fmx::kNoError;
}

} // namespace telvina
