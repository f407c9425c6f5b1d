/*
 * Supplies sendRawCommand with a Basic authorisation header and a 4xx refusal rule; beforeRequest
 * stays empty, so no login precedes the command.
 */
#include "cCustomProvider.h"

#include "cRawCommand.h"

namespace telvina {

cCustomProvider::cCustomProvider(st_ProviderSettings settings, std::shared_ptr<LogWriter> log)
    : cProvider(std::move(settings), std::move(log)) {}

std::string cCustomProvider::sendHttpRequest(const std::string& command, int32_t* httpStatus) {
    st_ProviderKindRules rules;
    rules.authorisation = [this] {
        // One copy, so that user name and password come from the same settings.
        const st_ProviderSettings current = settings();
        return setAuth(current.providerUsername, current.providerPassword);
    };
    rules.refusalClass = 4;
    rules.onRefusal = [this] { logCredentialsRefused(*this); };
    return sendRawCommand(*this, command, rules, httpStatus);
}

} // namespace telvina
