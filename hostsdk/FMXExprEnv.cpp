/*
 * Passes registrations, evaluations and alerts on to the one host object whose pointer is kept
 * here. The pointer is process-wide state: install replaces it, and each operation fetches it
 * anew, so a change of host takes effect from the next call. Arguments and the host's answer go
 * through unaltered.
 */
#include "FMXExprEnv.h"

#include <atomic>

namespace fmx {
namespace {

std::atomic<host::HostServices*> gHostServices{nullptr};

} // namespace

namespace host {

// The atomic store makes the swap itself free of data races, but doesn't wait for calls already
// running in the previous host.
void install(HostServices* services) { gHostServices.store(services); }

HostServices* installed() { return gHostServices.load(); }

} // namespace host

void RunModalAlert(const Text& title, const Text& message) {
    // With no host the alert is dropped silently, as there is no error code to return.
    if (host::HostServices* services = host::installed()) services->runModalAlert(title, message);
}

errcode ExprEnv::Evaluate(const Text& expression, Data& result) const {
    // Loaded once into a local, so that the null test and the call see the same host even if
    // install runs in between. The other operations follow the same pattern.
    host::HostServices* services = host::installed();
    return services ? services->evaluate(*this, expression, result) : kErrUnavailable;
}

errcode ExprEnv::RegisterExternalFunction(const QuadChar& pluginId, int16 functionId, const Text& name,
                                          const Text& prototype, int16 minParameters, int16 maxParameters, uint32 flags,
                                          ExtPluginFunction entry) {
    host::HostServices* services = host::installed();
    return services ? services->registerFunction(pluginId, functionId, name, prototype, minParameters, maxParameters,
                                                 flags, entry)
                    : kErrUnavailable;
}

errcode ExprEnv::UnRegisterExternalFunction(const QuadChar& pluginId, int16 functionId) {
    host::HostServices* services = host::installed();
    return services ? services->unregisterFunction(pluginId, functionId) : kErrUnavailable;
}

errcode ExprEnv::RegisterScriptStep(const QuadChar& pluginId, int16 stepId, const Text& name, const Text& definition,
                                    const Text& description, uint32 flags, ExtPluginFunction entry) {
    host::HostServices* services = host::installed();
    return services ? services->registerScriptStep(pluginId, stepId, name, definition, description, flags, entry)
                    : kErrUnavailable;
}

errcode ExprEnv::UnRegisterScriptStep(const QuadChar& pluginId, int16 stepId) {
    host::HostServices* services = host::installed();
    return services ? services->unregisterScriptStep(pluginId, stepId) : kErrUnavailable;
}

} // namespace fmx
