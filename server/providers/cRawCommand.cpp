#include "cRawCommand.h"

#include "LogText.h"
#include "Metrics.h"
#include "StliWords.h"

#include <json/json.h>

#include <exception>
#include <memory>
#include <new>
#include <string_view>

namespace telvina {

namespace {

// A present value must be a string; a boolean reads as "true" or "false".
bool readField(const Json::Value& root, const char* key, std::string& value, std::string& error) {
    if (!root.isMember(key)) return true;
    const Json::Value& field = root[key];
    if (field.isString()) {
        value = field.asString();
        return true;
    }
    if (field.isBool()) {
        value = field.asBool() ? "true" : "false";
        return true;
    }
    error = std::string("[ERROR] Value of \"") + key + "\" is not a string.";
    return false;
}

// A control character in any header field (CR, LF, but also a tab, a NUL or an escape that a
// provider's parser may split at), or a blank in the request line's words, would let the client
// add headers or a second request carrying the server's credentials.
bool checkRequestFields(const st_RawCommand& command, std::string& error) {
    const struct {
        const char* key;
        const std::string& value;
        bool blankAllowed;
    } fields[] = {{"method", command.method, false},
                  {"resource", command.resource, false},
                  {"content_type", command.contentType, true},
                  {"accept", command.accept, true}};
    for (const auto& field : fields) {
        const bool blank = field.value.find(' ') != std::string::npos;
        if (holdsControlCharacter(field.value) || (blank && !field.blankAllowed)) {
            error = std::string("[ERROR] Value of \"") + field.key + "\" holds a control character" +
                    (field.blankAllowed ? "." : " or a blank.");
            return false;
        }
    }
    return true;
}

} // namespace

bool parseJson(const std::string& text, Json::Value& root) {
    // Built once: newCharReader only reads the builder's settings, so threads may share it.
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder settings;
        settings["allowComments"] = true;
        // A command or token answer nests a level or two; deeper input fails at once, not after
        // a thousand levels of recursion.
        settings["stackLimit"] = 64;
        return settings;
    }();
    // One reader per thread, made once: making one costs more than reading a command. A parse
    // starts from a clean state, even after one that threw.
    thread_local const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The reader throws rather than fails on some input (nesting beyond its stack limit).
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
    } catch (const std::exception&) {
        root = Json::Value();
        return false;
    }
}

eRawParse parseRawCommand(const std::string& line, st_RawCommand& command, std::string& error) {
    Json::Value root;
    if (!parseJson(line, root) || !root.isObject()) return eRawParse::notJson;
    command = st_RawCommand{};
    const bool fieldsRead =
        readField(root, "method", command.method, error) && readField(root, "resource", command.resource, error) &&
        readField(root, "content_type", command.contentType, error) &&
        readField(root, "accept", command.accept, error) && readField(root, "body", command.body, error);
    if (!fieldsRead || !checkRequestFields(command, error)) return eRawParse::badField;
    return eRawParse::ok;
}

int32_t exchangeWithProvider(cProvider& provider, const std::string& request, std::string& response,
                             std::string& connectionLog, int32_t* status) {
    const std::unique_ptr<cHttpExchange> connection = provider.makeConnection();
    int32_t statusClass = 0;
    if (connection->connect() && connection->writeAll(request)) {
        statusClass = provider.getPostBody(connection->getWeb(), response, status);
    } else {
        connectionLog = connection->getLog();
    }
    connection->clear();
    connection->safe_end();
    metrics().countProviderRequest(statusClass);
    return statusClass;
}

void logCredentialsRefused(cProvider& provider) {
    provider.updateLog("[ERROR] Username or password not valid.", provider.settings().providerHostname);
}

namespace {

std::string composeAndSend(cProvider& provider, const st_RawCommand& command, const st_ProviderKindRules& rules,
                           int32_t* httpStatus) {
    const std::string host = provider.settings().providerHostname;
    const std::string request =
        makeHeaders(host, command.method, command.resource, rules.authorisation ? rules.authorisation() : std::string(),
                    command.contentType, command.accept) +
        makeBody(command.body);
    std::string response = "[ERROR] No message";
    std::string connectionLog;
    const int32_t statusClass = exchangeWithProvider(provider, request, response, connectionLog, httpStatus);
    if (!connectionLog.empty()) provider.updateLog(eLogLevel::error, cHttpExchange::trimmedLog(connectionLog), host);
    if (statusClass == 2) return rawReply::success();
    std::string reply = rawReply::error();
    if (statusClass == rules.refusalClass) {
        if (rules.onRefusal) rules.onRefusal();
        reply = rawReply::providerError();
    }
    // The fixed text of the answer's class, or the tagged reason why there was none.
    provider.updateLog(levelOfTag(response, eLogLevel::warning), response, host);
    return reply;
}

} // namespace

std::string sendRawCommand(cProvider& provider, const std::string& line, const st_ProviderKindRules& rules,
                           int32_t* httpStatus) {
    if (httpStatus != nullptr) *httpStatus = 0;
    try {
        st_RawCommand command;
        std::string error;
        switch (parseRawCommand(line, command, error)) {
            case eRawParse::notJson:
                provider.updateLog("[ERROR] Wrong data in JSON.", provider.settings().providerHostname);
                return rawReply::serverError();
            case eRawParse::badField:
                provider.updateLog(error, provider.settings().providerHostname);
                return rawReply::invalid();
            case eRawParse::ok:
                break;
        }
        if (rules.beforeRequest) rules.beforeRequest();
        return composeAndSend(provider, command, rules, httpStatus);
    } catch (const std::bad_alloc&) {
        return rawReply::invalid();
    }
}

namespace rawReply {

namespace {

std::string replyOf(stli::eReplyCode code, std::string_view side = {}) {
    std::string command(stli::rawCommandWord);
    if (!side.empty()) command.append(1, ' ').append(side);
    return stli::replyText(stli::replyCodeWord(code), command);
}

} // namespace

std::string success() { return replyOf(stli::eReplyCode::success); }
std::string error() { return replyOf(stli::eReplyCode::error); }
std::string serverError() { return replyOf(stli::eReplyCode::error, "server"); }
std::string providerError() { return replyOf(stli::eReplyCode::error, "provider"); }
std::string invalid() { return replyOf(stli::eReplyCode::invalidDeviceFeature); }

} // namespace rawReply

} // namespace telvina
