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
    std::string serverAllowedClients = "loopback, private"; // addresses, CIDR ranges, loopback/private/any
    std::string serverMaxClientsPerAddress = "256";         // open connections per peer address
    std::string serverTlsPort = "0";                        // 0: no TLS port
    std::string serverTlsCertificateFile;                   // PEM certificate (chain) of the TLS port
    std::string serverTlsKeyFile;                           // PEM private key of that certificate
    std::string serverTlsClientCAFile;                      // set: clients must show a certificate of this CA
    std::string serverPlainStli = "on";                     // off: the plain port serves phones' HTTP only
    int32_t serverLogKeepDays = 0;                          // daily log files kept (today's included); 0: all
    int32_t serverEventHistory = 1000;                      // event lines kept per phone for resuming clients
    int32_t serverEventHistoryMinutes = 10;                 // none kept longer
};

class ConfigBuild : public Config {
public:
    // True when key is a known option and was stored.
    bool setVariable(const std::string& key, const std::string& value);
    static int32_t getSecurityVersion(const std::string& name);

    bool logFilePathGiven = false; // a serverLogFilePath line was read, so its path is checked
};

// Parses the configuration lines (without line feeds); writes its messages to standard output.
// Options end at the first line starting with "phone"; missing options keep their defaults.
// serverLogFilePath comes back as a full path: a relative one is put in the server directory.
Config readConfig(const std::string& serverDirectory, const std::vector<std::string>& lines);

// The text of one option as the file gives it (the last line that sets it counts), or fallback;
// without messages and without checking the value.
std::string optionValue(const std::vector<std::string>& lines, const std::string& key, const std::string& fallback);

// Puts serverDirectory in front of path when path holds no '/'.
void setPath(std::string& path, const std::string& serverDirectory);

// Writes one message for each unset mandatory option to standard output.
void checkConfig(const ConfigBuild& builder);

// The mandatory options that lines leave unset (no option line, or an empty value), without
// reading anything else and without messages; in the order of checkConfig's messages.
std::vector<std::string> unsetMandatoryOptions(const std::vector<std::string>& lines);

// Reads a text file into lines split at line feeds, one trailing CR removed from each line; a last
// line without line feed is read too. False when the file cannot be opened or is a folder.
bool readConfigLines(const std::string& path, std::vector<std::string>& lines);

// True when text is a TCP port from 1 to 65535 written in decimal digits only.
bool isPortNumber(const std::string& text);

// The message about a serverPort value that is no port: the value, and keptPort when the server
// keeps listening there (empty at start-up, when nothing can listen until the value is corrected).
std::string badPortMessage(const std::string& value, const std::string& keptPort);
