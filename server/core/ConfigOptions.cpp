#include "ConfigOptions.h"

#include "AddressList.h"
#include "DeviceInformationMode.h"
#include "LogText.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace telvina {

namespace {

constexpr int32_t anyNumber = std::numeric_limits<int32_t>::max();

struct st_ProtocolVersion {
    const char* name;
    int32_t number;
    const char* label;
};

const st_ProtocolVersion protocolVersions[] = {
    {"SSL2_VERSION", 2, "SSL 2.0"},        {"SSL3_VERSION", 0x0300, "SSL 3.0"},   {"TLS1_VERSION", 0x0301, "TLS 1.0"},
    {"TLS1_1_VERSION", 0x0302, "TLS 1.1"}, {"TLS1_2_VERSION", 0x0303, "TLS 1.2"}, {"TLS1_3_VERSION", 0x0304, "TLS 1.3"},
};

st_Option option(const char* name, eOptionType type, OptionField field, const char* fallback = "",
                 eNeed need = eNeed::optional, eOnReload reload = eOnReload::applies) {
    return {name, type, field, fallback, need, reload, {0, 0}, "", ""};
}

st_Option number(const char* name, OptionField field, const char* fallback, st_IntegerRange range, const char* refusal,
                 eOnReload reload = eOnReload::applies) {
    return {name, eOptionType::integer, field, fallback, eNeed::optional, reload, range, refusal, ""};
}

st_Option portOption(const char* name, eOptionType type, OptionField field, const char* fallback, eNeed need,
                     const char* consequence) {
    return {name, type, field, fallback, need, eOnReload::applies, {0, 0}, "", consequence};
}

std::vector<st_Option> makeOptions() {
    using enum eOptionType;
    using enum eOnReload;
    using Tls = st_TlsClientSettings;
    const eNeed mandatory = eNeed::mandatory, optional = eNeed::optional;
    return {
        option("serverIpAddress", text, &Config::serverIpAddress),
        // A new kind replaces the provider.
        option("providerId", lowerCase, &Config::providerId, "", mandatory),
        option("providerHostname", text, &Config::providerHostname, "", mandatory),
        option("providerClientId", text, &Config::providerClientId, "", optional, logsInAgain),
        option("providerClientSecret", text, &Config::providerClientSecret, "", optional, logsInAgain),
        option("providerUsername", text, &Config::providerUsername, "", mandatory, logsInAgain),
        option("providerPassword", text, &Config::providerPassword, "", mandatory, logsInAgain),
        option("providerPingString", text, &Config::providerPingString, "", mandatory, startUpOnly),
        portOption("serverPort", port, &Config::serverPort, "26535", mandatory,
                   "; nothing listens until it is corrected."),
        option("serverLogFilePath", path, &Config::serverLogFilePath, "TelvinaServer.log", mandatory),
        portOption("providerPort", port, &Config::providerPort, "443", mandatory, "; requests to the provider fail"),
        option("providerProtocol", text, &Tls::protocol, "HTTPS", mandatory),
        option("providerSslVerificationFilename", path, &Tls::verificationFile, "cert.pem"),
        option("providerSslVerificationPath", path, &Tls::verificationPath),
        option("providerMinProtocolVersion", protocolVersion, &Tls::minProtocolVersion, "769"),
        number("providerVerifyDepth", &Tls::verifyDepth, "4", {-anyNumber - 1, anyNumber}, "not a valid number"),
        option("providerJwt", text, &Config::providerJwt, "", optional, logsInAgain),
        option("providerClientKeyFile", path, &Tls::clientKeyFile),
        option("providerClientCertificateFile", path, &Tls::clientCertificateFile),
        option("serverDeviceInformation", onOff, &Config::serverDeviceInformation, "Off"),
        option("serverListenAddress", listenAddresses, &Config::serverListenAddress),
        option("serverAllowedClients", text, &Config::serverAllowedClients, "loopback, private", optional,
               keptIfDropped),
        option("serverMaxClientsPerAddress", text, &Config::serverMaxClientsPerAddress, "256"),
        portOption("serverTlsPort", portOrNone, &Config::serverTlsPort, "0", optional, "; there is no TLS port"),
        option("serverTlsCertificateFile", path, &Config::serverTlsCertificateFile),
        option("serverTlsKeyFile", path, &Config::serverTlsKeyFile),
        option("serverTlsClientCAFile", path, &Config::serverTlsClientCAFile, "", optional, keptIfDropped),
        option("serverPlainStli", text, &Config::serverPlainStli, "on", optional, keptIfDropped),
        option("serverClientIdleMinutes", text, &Config::serverClientIdleMinutes, "0"),
        option("serverClientRights", path, &Config::serverClientRights, "", optional, keptIfDropped),
        number("serverLogKeepDays", &Config::serverLogKeepDays, "0", {0, anyNumber}, "not a valid number"),
        option("serverLogLevel", logLevel, &Config::serverLogLevel, "info"),
        number("serverMemoryBudgetMB", &Config::serverMemoryBudgetMB, "256", {1, anyNumber}, "not a positive number"),
        // Bounded, so that the history's memory stays bounded at any number of phones.
        number("serverEventHistory", &Config::serverEventHistory, "1000", {0, 100000}, nullptr, startUpOnly),
        number("serverEventHistoryMinutes", &Config::serverEventHistoryMinutes, "10", {0, 1440}, nullptr, startUpOnly),
        number("phoneCheckInterval", &Config::phoneCheckInterval, "60", {0, anyNumber}, "not a number of seconds"),
    };
}

template <typename C, typename T>
auto& at(C& config, T Config::*member) {
    return config.*member;
}

template <typename C, typename T>
auto& at(C& config, T st_TlsClientSettings::*member) {
    return config.providerTls.*member;
}

// The field of option in config, which holds a T.
template <typename T, typename C>
auto& fieldOf(C& config, const st_Option& option) {
    std::conditional_t<std::is_const_v<C>, const T, T>* found = nullptr;
    std::visit(
        [&](auto member) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(at(config, member))>, T>)
                found = &at(config, member);
        },
        option.field);
    if (found == nullptr) throw std::logic_error(std::string("option ") + option.name + " holds another type");
    return *found;
}

std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The edit distance of a and b (insertions, deletions and replacements of one byte).
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The decimal integer at the start of value, after blanks; nothing when there is none or it
// does not fit.
std::optional<int32_t> leadingInteger(const std::string& value) {
    size_t start = value.find_first_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    const char* first = value.data() + start;
    if (*first == '+') ++first; // from_chars takes '-' but not '+'
    int32_t number = 0;
    auto [end, error] = std::from_chars(first, value.data() + value.size(), number);
    if (error != std::errc()) return std::nullopt;
    return number;
}

std::optional<int32_t> integerIn(const st_Option& option, const std::string& value) {
    const std::optional<int32_t> number = leadingInteger(value);
    if (!number || *number < option.range.lowest || *number > option.range.highest) return std::nullopt;
    return number;
}

const char* labelOf(int32_t version) {
    for (const st_ProtocolVersion& known : protocolVersions)
        if (known.number == version) return known.label;
    return "";
}

// Why value, which its option's type does not take, is refused, and the default that it gives.
st_ValueProblem refusal(const st_Option& option, const std::string& value) {
    using enum eOptionType;
    const std::string named = std::string("Option ") + option.name;
    const std::string quoted = named + " \"" + loggableInput(value) + "\" is ";
    const std::string instead = std::string(", using ") + option.fallback;
    switch (option.type) {
        case integer:
            return {named + " is " +
                        (option.refusal != nullptr ? std::string(option.refusal)
                                                   : "not a number from " + std::to_string(option.range.lowest) +
                                                         " to " + std::to_string(option.range.highest)),
                    instead};
        case protocolVersion:
            return {quoted + "not a known version (TLS1_2_VERSION, TLS1_3_VERSION, 771 or 772)",
                    instead + " (" + labelOf(*protocolVersionOf(option.fallback)) + ")"};
        case onOff:
            return {named + " is neither Off nor Standard", instead};
        case logLevel:
            return {quoted + "not debug, info, warning or error", instead};
        default:
            return {named + " cannot be read", instead};
    }
}

// Stores what parse makes of value, or of the default when value does not read.
template <typename T, typename Parse>
std::vector<st_ValueProblem> store(Config& config, const st_Option& option, const std::string& value, Parse parse) {
    std::optional<T> parsed = parse(value);
    fieldOf<T>(config, option) = parsed ? *parsed : *parse(option.fallback);
    if (parsed) return {};
    return {refusal(option, value)};
}

// Each entry that is no address is named; the listener leaves it out.
std::vector<st_ValueProblem> listenProblems(const st_Option& option, const std::string& value) {
    const std::string named = std::string("Option ") + option.name;
    const st_ListenList list = parseListenList(value);
    std::vector<st_ValueProblem> problems;
    for (const std::string& entry : list.badEntries)
        problems.push_back(
            {named + ": \"" + loggableInput(entry) + "\" is not an IPv4 or IPv6 address (written without brackets)",
             "; ignored"});
    if (list.addresses.empty() && !list.badEntries.empty())
        problems.push_back({named + " has no valid entry", "; listening on 127.0.0.1 only"});
    return problems;
}

} // namespace

Config::Config() {
    for (const st_Option& option : configOptions()) readOptionValue(*this, option, option.fallback);
}

const std::vector<st_Option>& configOptions() {
    static const std::vector<st_Option> options = makeOptions();
    return options;
}

const st_Option* findOption(const std::string& name) {
    for (const st_Option& option : configOptions())
        if (name == option.name) return &option;
    return nullptr;
}

std::vector<st_ValueProblem> readOptionValue(Config& config, const st_Option& option, const std::string& value) {
    using enum eOptionType;
    switch (option.type) {
        case text:
        case path:
        case port:
        case portOrNone:
            optionText(config, option) = value;
            return {};
        case lowerCase:
            optionText(config, option) = lowerCased(value);
            return {};
        case listenAddresses:
            optionText(config, option) = value;
            return listenProblems(option, value);
        case integer:
            return store<int32_t>(config, option, value,
                                  [&option](const std::string& v) { return integerIn(option, v); });
        case protocolVersion:
            return store<int32_t>(config, option, value, protocolVersionOf);
        case onOff:
            return store<bool>(config, option, value,
                               [](const std::string& v) { return deviceInformationFromWord(v); });
        case logLevel:
            return store<eLogLevel>(config, option, value, [](const std::string& v) { return logLevelNamed(v); });
    }
    return {};
}

std::optional<st_ValueProblem> portProblem(const st_Option& option, const std::string& value) {
    if (isPortNumber(value) || (option.type == eOptionType::portOrNone && value == "0")) return std::nullopt;
    const std::string named = std::string("Option ") + option.name + " \"" + loggableInput(value) + "\" is ";
    if (option.type == eOptionType::portOrNone)
        return st_ValueProblem{named + "neither 0 nor a port from 1 to 65535", option.consequence};
    return st_ValueProblem{named + "not a port from 1 to 65535", option.consequence};
}

std::string& optionText(Config& config, const st_Option& option) { return fieldOf<std::string>(config, option); }

const std::string& optionText(const Config& config, const st_Option& option) {
    return fieldOf<std::string>(config, option);
}

bool sameOptionValue(const st_Option& option, const Config& a, const Config& b) {
    return std::visit([&](auto member) { return at(a, member) == at(b, member); }, option.field);
}

void copyOptionValue(const st_Option& option, const Config& from, Config& to) {
    std::visit([&](auto member) { at(to, member) = at(from, member); }, option.field);
}

std::optional<int32_t> protocolVersionOf(const std::string& text) {
    for (const st_ProtocolVersion& known : protocolVersions)
        if (text == known.name) return known.number;
    const bool hexadecimal = text.compare(0, 2, "0x") == 0;
    const char* first = text.data() + (hexadecimal ? 2 : 0);
    const char* last = text.data() + text.size();
    int32_t number = 0;
    auto [end, error] = std::from_chars(first, last, number, hexadecimal ? 16 : 10);
    if (first == last || error != std::errc() || end != last) return std::nullopt;
    for (const st_ProtocolVersion& known : protocolVersions)
        if (known.number == number) return number;
    return std::nullopt;
}

std::string closeOptionName(const std::string& key) {
    // Two edits cover a dropped, doubled or swapped letter; the option names lie further apart.
    constexpr std::size_t closeDistance = 2;
    const std::string lowerKey = lowerCased(key);
    std::string close;
    for (const st_Option& option : configOptions()) {
        const std::string name = option.name;
        // Lengths that differ by more than the distance cannot come closer; long junk costs nothing.
        const std::size_t longer = std::max(key.size(), name.size()), shorter = std::min(key.size(), name.size());
        if (longer - shorter > closeDistance || editDistance(lowerKey, lowerCased(name)) > closeDistance) continue;
        if (!close.empty()) return std::string();
        close = name;
    }
    return close;
}

} // namespace telvina
