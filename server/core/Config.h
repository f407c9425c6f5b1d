// Configuration options of the server, read from its configuration file ("TelvinaServer.txt").
//
// Config is a plain copyable record; ConfigBuild collects options while the file is read. Each
// option's type, default and reload behaviour are its row in ConfigOptions.h. Both are value types
// owned by one thread at a time (main at start-up, the watcher on reload).
#pragma once

#include "LogLevel.h"
#include "TlsClientSettings.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace telvina {

struct Config {
    // Every option at its default.
    Config();

    std::string serverIpAddress;
    std::string providerId;
    std::string providerHostname;
    std::string providerClientId;
    std::string providerClientSecret;
    std::string providerUsername;
    std::string providerPassword;
    std::string providerPingString;
    std::string serverPort;
    std::string serverLogFilePath;
    std::string providerPort;
    // providerProtocol, providerSslVerificationFilename, providerSslVerificationPath,
    // providerMinProtocolVersion, providerVerifyDepth, providerClientKeyFile and
    // providerClientCertificateFile; the phones trust the same certificates.
    st_TlsClientSettings providerTls;
    std::string providerJwt;      // JWT bearer assertion for the token login
    bool serverDeviceInformation; // sessions get DeviceInformation lines unless their hello says Off
    // Who may connect, and STLI over TLS on a second port:
    std::string serverListenAddress;        // addresses both ports listen on; empty: every IPv4 and IPv6 address
    std::string serverAllowedClients;       // addresses, CIDR ranges, loopback/private/any
    std::string serverMaxClientsPerAddress; // open connections per peer address
    std::string serverTlsPort;              // 0: no TLS port
    std::string serverTlsCertificateFile;   // PEM certificate (chain) of the TLS port
    std::string serverTlsKeyFile;           // PEM private key of that certificate
    std::string serverTlsClientCAFile;      // set: clients must show a certificate of this CA
    std::string serverPlainStli;            // off: the plain port serves phones' HTTP only
    std::string serverClientIdleMinutes;    // an STLI session silent this long is closed; 0: never
    int32_t serverLogKeepDays;              // daily log files kept (today's included); 0: all
    eLogLevel serverLogLevel;               // the lightest level of line the log gets
    std::string serverClientRights; // the rights file (beside the configuration); empty: every client has every right
    int32_t serverMemoryBudgetMB;   // bytes of unfinished lines and output queues of all connections
    int32_t serverEventHistory;     // event lines kept per phone for resuming clients
    int32_t serverEventHistoryMinutes; // none kept longer
    int32_t phoneCheckInterval;        // seconds between two checks of every phone; 0: at set-up and reloads only
};

// One problem of a configuration file, as the reader or a check found it.
struct st_ConfigProblem {
    std::size_t line = 0;        // the line it is on, counted from 1; 0 when it is on no one line
    std::string option;          // the option it concerns; empty for none
    std::string text;            // what is wrong
    std::string consequence;     // what the server does about it, with its leading punctuation ("; ignored.")
    bool unsetMandatory = false; // a mandatory option without value
};

// How start-up and an applied reload say a problem: its text and consequence.
std::string problemMessage(const st_ConfigProblem& problem);
// How --check and a refused reload name a problem: "line N: " where it has a line, and its text.
std::string locatedProblem(const st_ConfigProblem& problem);

// Whether the check of serverLogFilePath makes the log's missing folders (the server) or only looks
// whether it could (--check, which changes nothing).
enum class eLogFolder { make, leave };

class ConfigBuild : public Config {
public:
    // True when key is a known option and was stored; a value that its type does not take is
    // reported and gives the option's default.
    bool setVariable(const std::string& key, const std::string& value);
    // The protocol number of a version name (SSL2_VERSION to TLS1_3_VERSION) or of the number
    // itself, in decimal or after "0x"; 769 (TLS 1.0) for anything else.
    static int32_t getSecurityVersion(const std::string& name);
    // Keeps a problem of option: on the line being read, otherwise on the line that set option last.
    void report(const std::string& option, std::string text, std::string consequence = "");

    std::size_t readingLine = 0;                    // the line whose option is being stored; 0 between lines
    std::map<std::string, std::size_t> optionLines; // the line that set each option last
    std::vector<st_ConfigProblem> problems;         // what report kept, in the order found
};

// True when line is a phone entry: "phone", lower case, then a blank (or tab) or nothing more.
bool isPhoneEntry(const std::string& line);

// Parses the configuration lines (without line feeds) and puts every problem it finds into
// problems; writes nothing. Options end at the first phone entry; an option line after it, and a
// line that resembles a phone entry without being one ("Phone 201@...", "phonebook=1"), are named
// and ignored. An unknown option is named with the known one it comes close to. Missing options
// and values that cannot be used keep their defaults. Every relative path (serverLogFilePath, the
// TLS and certificate files, the rights file) comes back in the server directory.
Config readConfig(const std::string& serverDirectory, const std::vector<std::string>& lines,
                  std::vector<st_ConfigProblem>& problems, eLogFolder logFolder = eLogFolder::make);

// The text of one option as the file gives it (the last line that sets it counts), or fallback;
// without messages and without checking the value.
std::string optionValue(const std::vector<std::string>& lines, const std::string& key, const std::string& fallback);

// The number of the line (counted from 1) of the option section that sets key last; 0 when none does.
std::size_t optionLine(const std::vector<std::string>& lines, const std::string& key);

// Puts serverDirectory in front of path when path is relative (does not start with '/').
void setPath(std::string& path, const std::string& serverDirectory);

// Reports one problem for each unset mandatory option (ConfigBuild::report).
void checkConfig(ConfigBuild& builder);

// The mandatory options that lines leave unset (no option line, or an empty value), without
// reading anything else and without messages; in the order of checkConfig's messages.
std::vector<std::string> unsetMandatoryOptions(const std::vector<std::string>& lines);

// Reads a text file into lines split at line feeds, one trailing CR removed from each line; a last
// line without line feed is read too. False, with the system's reason in *reason when it is given,
// when the file cannot be opened or read or is no regular file (a folder, a FIFO).
bool readConfigLines(const std::string& path, std::vector<std::string>& lines, std::string* reason = nullptr);

// The configuration file, and the folder that the relative paths in it are taken from.
struct st_ConfigFile {
    std::string directory; // ends with '/'; empty: the working directory
    std::string path;      // the file itself
    std::string name;      // how messages name the file
};

// "TelvinaServer.txt" in directory, named so.
st_ConfigFile configFileIn(const std::string& directory);
// The file that a --config argument names, named as given; a relative path is taken from the
// working directory now.
st_ConfigFile configFileAt(const std::string& argument);

// What start-up says about the configuration file name that readConfigLines could not read for
// reason: "NAME does not exist." (without line feed) when it is missing, otherwise "NAME cannot be
// read: " and the reason, with a line feed.
std::string unreadableConfigMessage(const std::string& name, const std::string& reason);

// True when text is a TCP port from 1 to 65535 written in decimal digits only.
bool isPortNumber(const std::string& text);

} // namespace telvina
