// Configuration options of the server, read from "TelvinaServer.txt".
//
// Config is a plain copyable record; ConfigBuild collects options while the file is read.
// Both are value types owned by one thread at a time (main at start-up, the watcher on reload).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Config {
    std::string serverIpAddress;
    std::string providerId;
    std::string providerHostname;
    std::string providerClientId;
    std::string providerClientSecret;
    std::string providerUsername;
    std::string providerPassword;
    std::string providerPingString;
    std::string serverPort = "26535";
    std::string serverLogFilePath = "TelvinaServer.log";
    std::string providerPort = "443";
    std::string providerProtocol = "HTTPS";
    std::string providerSslVerificationFilename = "cert.pem";
    std::string providerSslVerificationPath;
    int32_t providerMinProtocolVersion = 769;
    int32_t providerVerifyDepth = 4;
    // Beyond the classic sixteen options:
    std::string providerJwt;                   // JWT bearer assertion for the token login
    std::string providerClientKeyFile;         // PEM private key for the "FMPlugin" protocol word
    std::string providerClientCertificateFile; // PEM certificate for the "FMPlugin" protocol word
    bool serverDeviceInformation = false;      // sessions get DeviceInformation lines unless their hello says Off
    // Who may connect, and STLI over TLS on a second port:
    std::string serverListenAddress; // addresses both ports listen on; empty: every IPv4 and IPv6 address
    std::string serverAllowedClients = "loopback, private"; // addresses, CIDR ranges, loopback/private/any
    std::string serverMaxClientsPerAddress = "256";         // open connections per peer address
    std::string serverTlsPort = "0";                        // 0: no TLS port
    std::string serverTlsCertificateFile;                   // PEM certificate (chain) of the TLS port
    std::string serverTlsKeyFile;                           // PEM private key of that certificate
    std::string serverTlsClientCAFile;                      // set: clients must show a certificate of this CA
    std::string serverPlainStli = "on";                     // off: the plain port serves phones' HTTP only
    std::string serverClientIdleMinutes = "0";              // an STLI session silent this long is closed; 0: never
    int32_t serverLogKeepDays = 0;                          // daily log files kept (today's included); 0: all
    std::string serverClientRights; // the rights file (beside the configuration); empty: every client has every right
    int32_t serverMemoryBudgetMB = 256;     // bytes of unfinished lines and output queues of all connections
    int32_t serverEventHistory = 1000;      // event lines kept per phone for resuming clients
    int32_t serverEventHistoryMinutes = 10; // none kept longer
    int32_t phoneCheckInterval = 60;        // seconds between two checks of every phone; 0: at set-up and reloads only
};

class ConfigBuild : public Config {
public:
    // True when key is a known option and was stored.
    bool setVariable(const std::string& key, const std::string& value);
    // The protocol number of a version name (SSL2_VERSION to TLS1_3_VERSION) or of the number
    // itself, in decimal or after "0x"; 769 (TLS 1.0) for anything else.
    static int32_t getSecurityVersion(const std::string& name);
    // Writes message and a line feed to standard output and keeps it in messages.
    void report(const std::string& message);

    bool logFilePathGiven = false;     // a serverLogFilePath line was read, so its path is checked
    std::vector<std::string> messages; // what report wrote, without line feeds
};

// True when line is a phone entry: "phone", lower case, then a blank (or tab) or nothing more.
bool isPhoneEntry(const std::string& line);

// Parses the configuration lines (without line feeds); writes its messages to standard output
// and, when messages is given, hands them over there too (without line feeds) for the log.
// Options end at the first phone entry; an option line after it, and a line that resembles a
// phone entry without being one ("Phone 201@...", "phonebook=1"), are named and ignored. Missing
// options keep their defaults. serverLogFilePath comes back as a full path: a relative one is put
// in the server directory.
Config readConfig(const std::string& serverDirectory, const std::vector<std::string>& lines,
                  std::vector<std::string>* messages = nullptr);

// The text of one option as the file gives it (the last line that sets it counts), or fallback;
// without messages and without checking the value.
std::string optionValue(const std::vector<std::string>& lines, const std::string& key, const std::string& fallback);

// Puts serverDirectory in front of path when path holds no '/'.
void setPath(std::string& path, const std::string& serverDirectory);

// Reports one message for each unset mandatory option (ConfigBuild::report).
void checkConfig(ConfigBuild& builder);

// The mandatory options that lines leave unset (no option line, or an empty value), without
// reading anything else and without messages; in the order of checkConfig's messages.
std::vector<std::string> unsetMandatoryOptions(const std::vector<std::string>& lines);

// Reads a text file into lines split at line feeds, one trailing CR removed from each line; a last
// line without line feed is read too. False, with the system's reason in *reason when it is given,
// when the file cannot be opened or read or is no regular file (a folder, a FIFO).
bool readConfigLines(const std::string& path, std::vector<std::string>& lines, std::string* reason = nullptr);

// What start-up says about a configuration file that readConfigLines could not read for reason:
// "TelvinaServer.txt does not exist." (without line feed) when it is missing, otherwise
// "TelvinaServer.txt cannot be read: " and the reason, with a line feed.
std::string unreadableConfigMessage(const std::string& reason);

// True when text is a TCP port from 1 to 65535 written in decimal digits only.
bool isPortNumber(const std::string& text);

// The message about a serverPort value that is no port: the value, and keptPort when the server
// keeps listening there (empty at start-up, when nothing can listen until the value is corrected).
std::string badPortMessage(const std::string& value, const std::string& keptPort);
