/*
 * Receives the host's messages and turns them into the plug-in's life cycle: FMExternCallProc
 * takes gMutex, publishes the call block in gFMX_ExternCallPtr and hands it to dispatch, which
 * picks the handler. Initialise has to come first, since it fills gHostLink, which the string
 * lookups and the duplicate check read, and then registers the functions. Until it has succeeded,
 * idle messages do nothing; afterwards the safe and semi-safe ones run the scheduled scripts.
 * Shutdown takes the functions back and then disconnects the client.
 */
#include "PluginEntry.h"

#include "FMScript.h"
#include "FMUtils.h"
#include "HostBundle.h"
#include "PluginStrings.h"
#include "Registration.h"
#include "SErrors.h"
#include "STPhone.h"

#include <algorithm>
#include <string>

namespace telvina {

std::recursive_mutex gMutex;
bool gPlugInInitialized = false;
bool gPrefsOpen = false;

namespace {

constexpr fmx::int16 kOldestHost = 50;
constexpr fmx::int16 kNewestHost = 255;
// The first four characters match PluginId() and have to change together with it. There are 11
// characters, so copyOptions needs a buffer of at least 12 units, the last for the closing zero.
constexpr std::u16string_view kOptions = u"TLVN1YnYYnn";
constexpr int kStringDisplayName = 1;
constexpr int kStringConfiguration = 2;

void keepHostLink(const fmx::ExternCallBlock& block) {
    gHostLink.extensionVersion = block.extensionVersion;
    gHostLink.bundle = block.instance;
    gHostLink.startScript = block.startScript;
    gHostLink.currentEnvironment = block.currentEnvironment;
}

std::intptr_t initialise(const fmx::ExternCallBlock& block) {
    if (block.extensionVersion < kOldestHost || block.extensionVersion > kNewestHost) return fmx::kInitBadHostVersion;
    // Startup reads the bundle from gHostLink, and the registration reads extensionVersion as
    // well, so the link is filled before either runs.
    keepHostLink(block);
    if (!Startup(reinterpret_cast<const fmx::unichar16*>(block.parameter2))) return fmx::kInitFailed;
    if (!RegisterExternalFunctions()) {
        // RegisterExternalFunctions has already taken back its own rows when it returns false, so
        // only the client is left to close.
        Shutdown();
        return fmx::kInitFailed;
    }
    // Set last, so idle messages stay without effect until the registration is complete.
    gPlugInInitialized = true;
    return fmx::kInitAccepted;
}

void idle(fmx::int32 idleKind) {
    if (!gPlugInInitialized) return;
    switch (idleKind) {
        case fmx::kIdleSafe:
            SafeIdle();
            break;
        case fmx::kIdleSemiSafe:
        case fmx::kIdleSemiSafeScripts:
            SemiSafeIdle(idleKind);
            break;
        case fmx::kIdleUnsafe:
            UnsafeIdle();
            break;
        default:
            break;
    }
}

void shutdownMessage() {
    // Cleared first, so that an idle message delivered during the steps below no longer runs
    // scripts.
    gPlugInInitialized = false;
    UnRegisterExternalFunctions();
    Shutdown();
}

void preferencesMessage() {
    if (gPrefsOpen) return;
    gPrefsOpen = true;
    Preferences();
    gPrefsOpen = false;
}

void copyOptions(fmx::unichar16* buffer, fmx::uint32 capacity) {
    // The host reads the options by position: a buffer too small for all of them gets none.
    if (capacity <= kOptions.size()) {
        if (capacity > 0) buffer[0] = 0;
        return;
    }
    std::copy(kOptions.begin(), kOptions.end(), buffer);
    buffer[kOptions.size()] = 0;
}

void getString(const fmx::ExternCallBlock& block) {
    // For this message result brings in the address of the host's buffer instead of taking an
    // answer out, so dispatch must not write to it.
    auto* buffer = reinterpret_cast<fmx::unichar16*>(block.result);
    // A negative size counts as 0; cast directly, -1 would become 4294967295.
    const auto capacity = static_cast<fmx::uint32>(std::max<std::intptr_t>(block.parameter3, 0));
    if (!buffer) return;
    switch (block.parameter1) {
        case fmx::kStringName:
            ReadString(buffer, capacity, kStringDisplayName);
            break;
        case fmx::kStringPreferences:
            ReadString(buffer, capacity, kStringConfiguration);
            break;
        case fmx::kStringOptions:
            copyOptions(buffer, capacity);
            break;
        default:
            break;
    }
}

void dispatch(fmx::ExternCallBlock& block) {
    switch (block.messageKind) {
        case fmx::kMsgInit:
            block.result = initialise(block);
            break;
        case fmx::kMsgIdle:
            idle(static_cast<fmx::int32>(block.parameter1));
            break;
        case fmx::kMsgShutdown:
            shutdownMessage();
            break;
        case fmx::kMsgAppPrefs:
            preferencesMessage();
            break;
        case fmx::kMsgGetString:
            getString(block);
            break;
        default:
            break;
    }
}

std::u16string loadString(int number, fmx::uint32 capacity) {
    std::u16string buffer(capacity, u'\0');
    ReadString(buffer.data(), capacity, number);
    // Built from c_str() so that the result ends at the first zero; returning buffer itself would
    // keep all capacity units, padding included.
    return std::u16string(buffer.c_str());
}

} // namespace

} // namespace telvina

// The host finds these by their C names, outside the namespace.
extern "C" void FMExternCallProc(fmx::ExternCallBlock* block) {
    if (!block) return;
    std::lock_guard lock(telvina::gMutex);
    // A nested call on the same thread passes the recursive lock and replaces the pointer;
    // restoring outer gives the interrupted call its own block back.
    fmx::ExternCallBlock* const outer = telvina::gFMX_ExternCallPtr;
    telvina::gFMX_ExternCallPtr = block;
    try {
        telvina::dispatch(*block);
    } catch (...) {
        // Nothing may unwind into the host; a failed initialise is reported as such.
        if (block->messageKind == fmx::kMsgInit) block->result = fmx::kInitFailed;
    }
    telvina::gFMX_ExternCallPtr = outer;
}

extern "C" const void* GetPluginBundle() { return telvina::gHostLink.bundle; }

extern "C" int GetPluginResourceID() { return 0; }

namespace telvina {

bool Startup(const fmx::unichar16*) { return CheckDuplicatePlugIn() == 0; }

void Shutdown() { gClient.disconnect(); }

void Preferences() {
    fmx::Text title;
    title.AssignUnicode(loadString(kStringDisplayName, 256).c_str());
    fmx::Text message;
    message.AssignUnicode(loadString(kStringConfiguration, 1024).c_str());
    fmx::RunModalAlert(title, message);
}

void SafeIdle() { FMScript::runScheduledScripts(); }

void SemiSafeIdle(fmx::int32 idleKind) {
    if (idleKind == fmx::kIdleSemiSafe || idleKind == fmx::kIdleSemiSafeScripts) FMScript::runScheduledScripts();
}

void UnsafeIdle() {}

int CheckDuplicatePlugIn() {
    const auto* bundle = static_cast<hostbundle::BundleRef>(gHostLink.bundle);
    const std::string applicationFolder = hostbundle::applicationFolder();
    const std::string supportFolder = hostbundle::userSupportFolder();
    // Without the bundle or either folder the two places cannot be compared, and the plug-in is
    // allowed to start.
    if (!bundle || applicationFolder.empty() || supportFolder.empty()) return 0;
    const std::string name = bundle->folderName();
    const std::string besideHost = hostbundle::joinPath(hostbundle::joinPath(applicationFolder, "Extensions"), name);
    const std::string forUser = hostbundle::joinPath(hostbundle::joinPath(supportFolder, "FileMaker/Extensions"), name);
    return hostbundle::pathExists(besideHost) && hostbundle::pathExists(forUser) ? kErrDuplicatePlugIn : 0;
}

} // namespace telvina
