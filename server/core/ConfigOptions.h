// The options of the configuration file, one row each: its name, its type with the values it
// accepts, its default, whether the file must set it, and what a reload does with it. The reader
// (Config.h), the suggestion for an unknown option and the reload's security options all go by
// this one table.
//
// Constant data, made on first use; any thread reads it.
#pragma once

#include "Config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace telvina {

// How a value is read, and what is wrong with one that does not read.
enum class eOptionType {
    text,            // as written
    lowerCase,       // as written, every letter lower-cased
    path,            // a file or folder; a relative one lies in the configuration's folder
    port,            // a TCP port from 1 to 65535 in digits, checked once the whole file is read
    portOrNone,      // the same, or 0 for none
    integer,         // the decimal number at the start (after blanks) within the option's range
    protocolVersion, // a TLS version name (TLS1_2_VERSION) or its protocol number (771, 0x0303)
    onOff,           // Off, or Standard (also Extended); letter case does not count
    logLevel,        // debug, info, warning or error; letter case does not count
    listenAddresses, // IPv4 and IPv6 addresses, comma-separated; each entry that is none is named
};

// What a reload does with the option's new value.
enum class eOnReload {
    applies,       // the running server takes it
    keptIfDropped, // a security option: taken, but a file that drops it (no line, or an empty
                   // value) keeps the value in force, so that a file cut short cannot turn it off
    logsInAgain,   // a provider credential: taken, and a change makes the provider log in again
    startUpOnly,   // read at start-up only; a reload keeps the value in force
};

enum class eNeed { optional, mandatory };

struct st_IntegerRange {
    int32_t lowest;
    int32_t highest;
};

// Where an option's value lives in a Config: a field of its own or of its providerTls.
using OptionField = std::variant<std::string Config::*, int32_t Config::*, bool Config::*, eLogLevel Config::*,
                                 std::string st_TlsClientSettings::*, int32_t st_TlsClientSettings::*>;

struct st_Option {
    const char* name;
    eOptionType type;
    OptionField field;
    const char* fallback; // the default, as the file would write it; also what a value that does not read gives
    eNeed need;
    eOnReload reload;
    st_IntegerRange range;   // integer: the numbers accepted
    const char* refusal;     // integer: what a refused number is ("not a valid number"); null: "not a number
                             // from lowest to highest"
    const char* consequence; // port, portOrNone: what the server does while the value is no port
};

// Every option. The order counts: unset mandatory options and ports that are none are named in it.
const std::vector<st_Option>& configOptions();

// The row of name (compared exactly), or null.
const st_Option* findOption(const std::string& name);

// What is wrong with an option's value, and what the server does about it, with its leading
// punctuation: {"Option serverLogLevel \"loud\" is not debug, info, warning or error", ", using info"}.
struct st_ValueProblem {
    std::string text;
    std::string consequence;
};

// Stores value as option's value in config, or option's default where its type does not take
// value; what is wrong with value. A port is stored as written: portProblem judges it once the
// whole file is read.
std::vector<st_ValueProblem> readOptionValue(Config& config, const st_Option& option, const std::string& value);

// Why value of a port or portOrNone option is no port (nor 0, where that means none); nothing
// when it is one.
std::optional<st_ValueProblem> portProblem(const st_Option& option, const std::string& value);

// The text of an option whose value is kept as text (every type but integer, protocolVersion, onOff
// and logLevel) in config.
std::string& optionText(Config& config, const st_Option& option);
const std::string& optionText(const Config& config, const st_Option& option);

// Whether option holds the same value in a and b; and copying it from one to the other.
bool sameOptionValue(const st_Option& option, const Config& a, const Config& b);
void copyOptionValue(const st_Option& option, const Config& from, Config& to);

// The protocol number of a version name (SSL2_VERSION to TLS1_3_VERSION) or of a known version's
// number, in decimal or after "0x"; nothing for anything else.
std::optional<int32_t> protocolVersionOf(const std::string& text);

// The option whose name is close to key (a small edit distance, letter case aside), when exactly
// one is; empty otherwise.
std::string closeOptionName(const std::string& key);

} // namespace telvina
