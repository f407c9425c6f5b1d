// Phone entries and definition files: reading them into a Builder, learning the server's own
// address as the phones see it, and building the registry.
#include "cPhoneRegistry.h"

#include "PhoneReach.h"
#include "PhoneServices.h"
#include "UrlCoding.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace telvina {

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A string member; absent or null reads as empty, any other type is an error.
std::string stringMember(const Json::Value& object, const char* key) {
    const Json::Value& value = object[key];
    if (value.isNull()) return "";
    if (!value.isString()) throw std::runtime_error(std::string("Value of \"") + key + "\" is not a string");
    return value.asString();
}

uint32_t timeoutMember(const Json::Value& object) {
    const Json::Value& value = object["response_timeout"];
    if (value.isNull()) return 0;
    if (!value.isNumeric() || !value.isConvertibleTo(Json::uintValue))
        throw std::runtime_error("Value of \"response_timeout\" is not a non-negative number");
    return value.asUInt();
}

const Json::Value& objectMember(const Json::Value& object, const char* key) {
    const Json::Value& value = object[key];
    if (!value.isNull() && !value.isObject())
        throw std::runtime_error(std::string("Value of \"") + key + "\" is not an object");
    return value;
}

// What "$forwardingType" becomes for each forwarding type: an object of strings, each named by a type.
std::map<std::string, std::string> forwardingTypesMember(const Json::Value& request) {
    const Json::Value& types = objectMember(request, "forwarding_types");
    std::map<std::string, std::string> texts;
    if (types.isNull()) return texts;
    for (const std::string& type : types.getMemberNames()) {
        if (std::find(std::begin(forwardingTypeWords), std::end(forwardingTypeWords), type) ==
            std::end(forwardingTypeWords))
            throw std::runtime_error("Forwarding type \"" + type + "\" is none of immediate, busy and noAnswer");
        texts[type] = stringMember(types, type.c_str());
    }
    return texts;
}

std::vector<std::string> sortedNames(const Json::Value& object) {
    std::vector<std::string> names = object.getMemberNames();
    std::sort(names.begin(), names.end()); // byte order
    return names;
}

// An object-form body as form text: name=encoded value&, fields in byte order of their names.
std::string formText(const Json::Value& fields, const std::string& extension) {
    std::string text;
    for (const std::string& name : sortedNames(fields)) {
        const Json::Value& value = fields[name];
        if (!value.isString()) throw std::runtime_error("Form field \"" + name + "\" is not a string");
        std::string plain = value.asString();
        replaceAll(plain, "$number", extension);
        text.append(name).append(1, '=').append(urlEncode(plain)).append(1, '&');
    }
    return text;
}

// The bytes of a file, read in blocks; empty when it cannot be read (a folder opens, but reading
// it fails).
std::string readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char block[16384];
    ssize_t got = 0;
    while ((got = ::read(fd, block, sizeof block)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(block, static_cast<size_t>(got));
    }
    ::close(fd);
    return got < 0 ? "" : text;
}

// The first error of the reader's error text, with its line and column, as the messages say it.
std::string firstSyntaxError(const std::string& errors) {
    if (errors.empty()) return "not valid JSON";
    // The reader's form: "* Line 3, Column 5" LF, two blanks and the message LF, per error.
    const size_t lineEnd = errors.find('\n');
    std::string position = errors.substr(0, lineEnd);
    if (position.compare(0, 2, "* ") == 0) position.erase(0, 2);
    for (char& c : position) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string message = lineEnd == std::string::npos ? "" : errors.substr(lineEnd + 1);
    message = message.substr(0, message.find('\n'));
    message.erase(0, message.find_first_not_of(' '));
    return "syntax error at " + position + (message.empty() ? "" : ": " + message);
}

// The first error of a JSON text that does not parse; nothing for a text that parses.
std::optional<std::string> syntaxErrorOf(const Json::CharReaderBuilder& reader, const std::string& text) {
    std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
    Json::Value ignored;
    std::string errors;
    try {
        if (parser->parse(text.data(), text.data() + text.size(), &ignored, &errors)) return std::nullopt;
    } catch (const std::exception& error) { // nesting beyond the reader's stack limit
        return std::string(error.what());
    }
    return firstSyntaxError(errors);
}

// Why the definition file at path gave no phone, told in the file's own terms: a syntax error's
// position is that in the file as written, before "$serverUrl" was replaced.
std::string definitionProblem(const cPhoneRegistry::Builder& builder, const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return "the file is a folder";
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::string("the file cannot be read: ") + std::strerror(errno);
    const std::string text = readWholeFile(path);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "the file is empty";
    if (std::optional<std::string> syntax = syntaxErrorOf(builder.reader, text)) return *syntax;
    return builder.failure;
}

} // namespace

cPhoneRegistry::Builder::Builder(std::shared_ptr<LogWriter> writer) : log(std::move(writer)) {}

bool cPhoneRegistry::Builder::configChecker(const std::string& action, const Json::Value&,
                                            const std::string& logAddress) {
    const Json::Value& entry = root[action];
    if (warnMissingActions && (entry.isNull() || (entry.isObject() && entry.empty())))
        log->write("[WARNING] Setting phone: error setting up " + action, logAddress);
    return true;
}

cPhoneRegistry::st_HttpRequestOptions cPhoneRegistry::Builder::readRequest(const std::string& action) {
    const Json::Value& entry = objectMember(root, action.c_str());
    st_HttpRequestOptions request;
    if (entry.isNull()) return request;
    request.method = stringMember(entry, "method");
    request.resource = stringMember(entry, "resource");
    request.contentType = stringMember(entry, "content_type");
    request.accept = stringMember(entry, "accept");
    request.body = stringMember(entry, "body");
    request.responseTimeout = timeoutMember(entry);
    request.forwardingTypes = forwardingTypesMember(entry);
    return request;
}

std::map<ePhoneRequest, cPhoneRegistry::st_HttpRequestOptions> cPhoneRegistry::Builder::readServices() {
    std::map<ePhoneRequest, st_HttpRequestOptions> requests;
    for (const st_PhoneRequestWords& service : serviceTable()) {
        const std::string key(service.definitionKey);
        if (!root[key].isNull()) requests.emplace(service.kind, readRequest(key));
    }
    return requests;
}

std::vector<cPhoneRegistry::st_HttpRequestOptions> cPhoneRegistry::Builder::readAutoConfiguration(
    const std::string& extension) {
    std::vector<st_HttpRequestOptions> list;
    const Json::Value& entries = objectMember(root, "monitorAutoConfiguration");
    if (entries.isNull()) return list;
    for (const std::string& name : sortedNames(entries)) {
        const Json::Value& entry = entries[name];
        if (!entry.isObject()) throw std::runtime_error("Auto-configuration \"" + name + "\" is not an object");
        st_HttpRequestOptions request;
        request.method = stringMember(entry, "method");
        request.resource = stringMember(entry, "resource");
        request.contentType = stringMember(entry, "content_type");
        request.accept = stringMember(entry, "accept");
        const Json::Value& body = entry["body"];
        request.body = body.isObject() ? formText(body, extension) : stringMember(entry, "body");
        list.push_back(std::move(request));
    }
    return list;
}

bool cPhoneRegistry::Builder::setPhone(const std::string& extension, const std::string& ipAddress,
                                       const std::string& definitionText, const std::string& username,
                                       const std::string& password, const st_TlsClientSettings& trust) {
    // A definition nests three levels; deeper input fails at once, not after a thousand levels of
    // recursion.
    reader["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
    root = Json::Value();
    failure.clear();
    std::string errors;
    try {
        // The reader throws rather than fails on some input (nesting beyond its stack limit).
        if (!parser->parse(definitionText.data(), definitionText.data() + definitionText.size(), &root, &errors)) {
            failure = firstSyntaxError(errors);
            return false;
        }
        if (!root.isObject()) throw std::runtime_error("Phone definition is not a JSON object");
        for (const st_PhoneRequestWords& request : simpleRequestTable())
            configChecker(std::string(request.definitionKey), root, ipAddress);
        const auto read = [this](ePhoneRequest kind) { return readRequest(std::string(wordsOf(kind)->definitionKey)); };
        st_PhoneSettings settings;
        settings.makeCall = read(ePhoneRequest::makeCall);
        settings.answerCall = read(ePhoneRequest::answerCall);
        settings.clearConnection = read(ePhoneRequest::clearConnection);
        settings.transferCall = read(ePhoneRequest::transferCall);
        settings.holdCall = read(ePhoneRequest::holdCall);
        settings.retrieveCall = read(ePhoneRequest::retrieveCall);
        settings.check = readRequest("check");
        settings.services = readServices();
        settings.actionList = readAutoConfiguration(extension);
        settings.port = stringMember(root, "port");
        settings.tls = trust.trustFor(stringMember(root, "protocol"));
        settings.ipAddress = ipAddress;
        settings.username = username;
        settings.password = password;
        phones.emplace(extension, std::move(settings)); // an earlier entry of the extension stays
        return true;
    } catch (const std::exception& error) {
        log->write(eLogLevel::error, error.what(), "");
        failure = error.what();
        return false;
    }
}

std::unique_ptr<cPhoneRegistry> cPhoneRegistry::Builder::build(const std::string& logAddress) {
    if (phones.empty()) log->write("[WARNING] Phone list is empty.", logAddress);
    return std::make_unique<cPhoneRegistry>(phones, log);
}

std::vector<std::string> phoneEntryFields(const std::string& line) {
    std::vector<std::string> fields;
    const std::string rest = line.size() > 6 ? line.substr(6) : "";
    size_t start = 0;
    for (size_t blank = rest.find(' '); blank != std::string::npos; blank = rest.find(' ', start)) {
        fields.push_back(rest.substr(start, blank - start));
        start = blank + 1;
    }
    fields.push_back(rest.substr(start));
    return fields;
}

std::vector<std::string> readAndSetPhone(const std::string& line, const std::string& directory,
                                         DefinitionCache& cache) {
    std::vector<std::string> fields = phoneEntryFields(line);
    fields.resize(4);
    if (fields[1].empty() || fields[1][0] != '/') fields[1] = directory + fields[1];
    if (cache.find(fields[1]) == cache.end())
        cache.emplace(fields[1], std::make_shared<const std::string>(readWholeFile(fields[1])));
    return fields;
}

std::string withServerUrl(std::string text, const std::string& serverAddress, const std::string& serverPort) {
    replaceAll(text, "$serverUrl", serverUrlText(serverAddress, serverPort));
    return text;
}

std::optional<cPhoneRegistry::st_PhoneSettings> readWithServerAddress(const std::string& extension,
                                                                      const cPhoneRegistry::st_PhoneSettings& phone,
                                                                      const std::string& serverAddress,
                                                                      const std::shared_ptr<LogWriter>& log) {
    cPhoneRegistry::st_PhoneSettings settings;
    if (phone.definition == nullptr || phone.definition->find("$serverUrl") == std::string::npos) {
        settings = phone;
    } else {
        cPhoneRegistry::Builder builder(log);
        builder.warnMissingActions = false; // said when the definition was first read
        if (!builder.setPhone(extension, phone.ipAddress,
                              withServerUrl(*phone.definition, serverAddress, phone.serverPort), phone.username,
                              phone.password, phone.tls))
            return std::nullopt;
        settings = std::move(builder.phones.at(extension));
        settings.port = phone.port; // the entry's own port stays
        settings.kind = phone.kind;
        settings.definition = phone.definition;
        settings.serverPort = phone.serverPort;
    }
    settings.serverAddress = serverAddress;
    return settings;
}

namespace {

// What an entry names, fields[1] the definition file's full path.
struct st_PhoneEntry {
    std::string extension;
    std::string address;
    std::string port; // the phone's own port, before the definition's; empty when the entry names none
    std::vector<std::string> fields;
};

struct st_EntryAddress {
    std::string host; // an IPv6 address without its brackets
    std::string port; // empty when the entry names none
};

bool isIpv6Address(const std::string& text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), &address) == 1;
}

// An entry's address in brackets, "[IPV6]" or "[IPV6]:PORT"; nothing, with the problem, when the
// brackets hold no IPv6 address or something other than a port follows them.
std::optional<st_EntryAddress> bracketedAddressOf(const std::string& address, std::string& problem) {
    const size_t close = address.find(']');
    const std::string host = address.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close == std::string::npos || !isIpv6Address(host)) {
        problem = "the entry's address \"" + address + "\" holds no IPv6 address in brackets";
        return std::nullopt;
    }
    const std::string rest = address.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
        problem = "the entry's address \"" + address + "\" has \"" + rest + "\" after its brackets, not a port";
        return std::nullopt;
    }
    return st_EntryAddress{host, rest.empty() ? "" : rest.substr(1)};
}

// The host and the port of an entry's address: "HOST:PORT", "[IPV6]:PORT" or any of them without
// the port. An IPv6 address without brackets has several colons and names no port.
std::optional<st_EntryAddress> entryAddressOf(const std::string& address, std::string& problem) {
    if (!address.empty() && address[0] == '[') return bracketedAddressOf(address, problem);
    const size_t colon = address.find(':');
    if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos)
        return st_EntryAddress{address, ""};
    return st_EntryAddress{address.substr(0, colon), address.substr(colon + 1)};
}

// Why line names no phone that could be set up, said to the one who wrote it; nothing when it names one.
std::optional<std::string> entryProblem(const std::string& line) {
    const std::vector<std::string> fields = phoneEntryFields(line);
    const size_t at = fields[0].find('@');
    if (at == 0 || fields[0].empty()) return "the entry names no extension";
    if (at == std::string::npos || at + 1 == fields[0].size())
        return "the entry names no address: write the phone's address after the extension and an '@'";
    std::string problem;
    const std::optional<st_EntryAddress> address = entryAddressOf(fields[0].substr(at + 1), problem);
    if (!address) return problem;
    if (address->host.empty()) return "the entry names no address before its port";
    if (!address->port.empty() && !isPortNumber(address->port))
        return "the entry's port \"" + address->port + "\" is not a port from 1 to 65535";
    if (fields.size() < 2 || fields[1].empty()) return "the entry names no definition file";
    return std::nullopt;
}

// The name an entry gives itself in the log: its extension, or its first field where that names none.
std::string entryName(const std::string& line) {
    const std::string first = phoneEntryFields(line)[0];
    const std::string extension = first.substr(0, first.find('@'));
    return extension.empty() ? "entry \"" + first + "\"" : extension;
}

// Reads the entry's definition into the builder with this server's address for every phone
// (serverIpAddress), or none yet where it is to be found per phone. False when it gives no phone.
bool readEntry(cPhoneRegistry::Builder& builder, const st_PhoneEntry& entry, bool firstEntry,
               const DefinitionCache& cache, const Config& config, const std::string& logAddress) {
    const std::shared_ptr<const std::string>& text = cache.at(entry.fields[1]);
    if (!builder.setPhone(entry.extension, entry.address,
                          withServerUrl(*text, config.serverIpAddress, config.serverPort), entry.fields[2],
                          entry.fields[3], config.providerTls)) {
        builder.log->write("[ERROR] Phone " + entry.extension + " not set up: " + entry.fields[1] + ": " +
                               definitionProblem(builder, entry.fields[1]),
                           logAddress);
        return false;
    }
    if (!firstEntry) return true; // the first entry's settings stay
    cPhoneRegistry::st_PhoneSettings& phone = builder.phones.at(entry.extension);
    if (!entry.port.empty()) phone.port = entry.port;
    phone.kind = deviceKindOf(entry.fields[1]);
    phone.definition = text;
    phone.serverPort = config.serverPort;
    phone.serverAddress = config.serverIpAddress;
    return true;
}

// Checks that the phone answers and, unless serverIpAddress names this server for every phone,
// reads its definition again with the address through which it reaches this server.
void checkPhone(cPhoneRegistry::Builder& builder, const std::string& extension, bool firstEntry, const Config& config,
                const std::string& logAddress) {
    LogWriter& log = *builder.log;
    cPhoneRegistry::st_PhoneSettings& phone = builder.phones.at(extension);
    const st_PhoneReach reach = reachPhone(phone, log);
    if (reach.reached) {
        log.write("Phone set", logAddress);
    } else {
        log.write("[WARNING] Phone " + extension + " cannot be reached at " + phone.ipAddress + " port " + phone.port +
                      ": " + reach.problem + ".",
                  phone.ipAddress);
    }
    if (!firstEntry || !config.serverIpAddress.empty() || !phone.needsServerAddress()) return;
    if (!reach.serverAddress) {
        log.write("[WARNING] Phone " + extension +
                      ": its report address is worked out again when a client starts monitoring it.",
                  phone.ipAddress);
        return;
    }
    log.write("[INFO] Phone " + extension + " reaches this server through " + *reach.serverAddress + ".",
              phone.ipAddress);
    if (std::optional<cPhoneRegistry::st_PhoneSettings> settings =
            readWithServerAddress(extension, phone, *reach.serverAddress, builder.log))
        phone = std::move(*settings);
}

} // namespace

// A bad entry costs only its own phone: it is logged with its extension and reason, the other
// entries are set up, and the run reports false at its end.
bool handlePhonesSetup(const std::vector<std::string>& lines, cPhoneRegistry::Builder& builder,
                       const std::string& directory, const Config& config, const std::string& logAddress) {
    const std::shared_ptr<LogWriter>& log = builder.log;
    DefinitionCache cache;
    bool allSet = true;
    for (const std::string& line : lines) {
        if (!isPhoneEntry(line)) continue;
        const std::string name = entryName(line);
        ++builder.entries;
        log->write("Setting phone: " + name + " ", logAddress);
        if (phoneEntryFields(line).size() > 4)
            log->write("[WARNING] Phone entry of " + name + " has more than four fields; the rest is ignored.",
                       logAddress);
        if (const std::optional<std::string> problem = entryProblem(line)) {
            log->write("[ERROR] Phone " + name + " not set up: " + *problem + ".", logAddress);
            builder.failedEntries.push_back(name);
            allSet = false;
            continue;
        }
        st_PhoneEntry entry;
        entry.fields = readAndSetPhone(line, directory, cache);
        const size_t at = entry.fields[0].find('@');
        entry.extension = entry.fields[0].substr(0, at);
        std::string ignored; // entryProblem has found none
        const std::optional<st_EntryAddress> address = entryAddressOf(entry.fields[0].substr(at + 1), ignored);
        entry.address = address->host;
        entry.port = address->port;
        const bool firstEntry = builder.phones.count(entry.extension) == 0;
        if (!readEntry(builder, entry, firstEntry, cache, config, logAddress)) {
            builder.failedEntries.push_back(name);
            allSet = false;
            continue;
        }
        checkPhone(builder, entry.extension, firstEntry, config, logAddress);
    }
    return allSet;
}

std::vector<std::string> phoneEntryProblems(const std::string& line, const std::string& directory,
                                            const Config& config) {
    if (const std::optional<std::string> problem = entryProblem(line)) return {*problem};
    std::vector<std::string> problems;
    if (phoneEntryFields(line).size() > 4)
        problems.push_back("the entry has more than four fields; the rest is ignored");
    DefinitionCache cache;
    const std::vector<std::string> fields = readAndSetPhone(line, directory, cache);
    const std::string& path = fields[1];
    // The builder logs nothing that its failure does not say; below /dev/null no file can be made.
    cPhoneRegistry::Builder builder(std::make_shared<LogWriter>("/dev/null/unused"));
    builder.warnMissingActions = false;
    if (!builder.setPhone(fields[0].substr(0, fields[0].find('@')), "",
                          withServerUrl(*cache.at(path), config.serverIpAddress, config.serverPort), "", "", {})) {
        problems.push_back(path + ": " + definitionProblem(builder, path));
        return problems;
    }
    for (const st_PhoneRequestWords& request : simpleRequestTable()) {
        const std::string key(request.definitionKey);
        if (builder.root[key].empty()) problems.push_back(path + ": the definition has no " + key + " request");
    }
    return problems;
}

} // namespace telvina
