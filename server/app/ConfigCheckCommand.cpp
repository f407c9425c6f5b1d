#include "ConfigCheckCommand.h"

#include "ClientRights.h"
#include "ConfigCheck.h"
#include "Log.h"
#include "LogText.h"
#include "TlsErrors.h"
#include "cPhoneRegistry.h"
#include "cTlsListener.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <unistd.h>

namespace telvina {

namespace {

// What the check found: the problems, and what is worth knowing besides (a certificate's expiry).
struct st_CheckReport {
    std::vector<st_ConfigProblem> problems;
    std::vector<std::string> notes;

    void problem(std::size_t line, std::string text) { problems.push_back({line, "", std::move(text), "", false}); }
};

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// The phone entries: each one's own problems, and an extension named twice (the first entry counts).
void checkPhones(const std::vector<std::string>& lines, const std::string& directory, const Config& config,
                 st_CheckReport& report) {
    std::map<std::string, std::size_t> firstEntries; // the line of each extension's first entry
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (!isPhoneEntry(lines[index])) continue;
        const std::string first = phoneEntryFields(lines[index])[0];
        const std::string extension = first.substr(0, first.find('@'));
        const std::string name = "Phone " + (extension.empty() ? "entry" : loggableInput(extension)) + ": ";
        for (const std::string& problem : phoneEntryProblems(lines[index], directory, config))
            report.problem(index + 1, name + problem);
        if (extension.empty()) continue;
        const auto [entry, isFirst] = firstEntries.emplace(extension, index + 1);
        if (!isFirst)
            report.problem(index + 1,
                           name + "named again; the entry on line " + std::to_string(entry->second) + " counts");
    }
}

// The first certificate of the PEM file at path; null when it holds none.
Certificate firstCertificate(const std::string& path) {
    Certificate certificate(nullptr, &X509_free);
    if (BIO* file = BIO_new_file(path.c_str(), "r")) {
        certificate.reset(PEM_read_bio_X509(file, nullptr, nullptr, nullptr));
        BIO_free(file);
    }
    ERR_clear_error();
    return certificate;
}

std::string dateText(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable date";
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// Notes how many days the certificate at path (named by option on line) has left; one that has
// ended, or not begun yet, is a problem.
void checkValidity(const std::vector<std::string>& lines, const char* option, const std::string& path,
                   st_CheckReport& report) {
    const Certificate certificate = firstCertificate(path);
    if (!certificate) return; // loading it has named that already
    const std::string named = std::string(option) + " " + path + ": the certificate ";
    const std::size_t line = optionLine(lines, option);
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) != 1 || days < 0 || seconds < 0) {
        report.problem(line, named + "expired on " + dateText(notAfter));
    } else if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) > 0) {
        report.problem(line, named + "is not valid before " + dateText(X509_get0_notBefore(certificate.get())));
    } else {
        report.notes.push_back(named + "expires on " + dateText(notAfter) + ", in " + std::to_string(days) + " days.");
    }
}

// The TLS port's files: the certificate and its key, which must match, and the client CA.
void checkServerTls(const std::vector<std::string>& lines, const Config& config, st_CheckReport& report) {
    if (!isPortNumber(config.serverTlsPort)) return; // none, or a bad port that is named already
    std::string error;
    const Context context(makeServerTlsContext(tlsSettingsOf(config), error), &SSL_CTX_free);
    if (!context) return report.problem(optionLine(lines, "serverTlsPort"), error);
    checkValidity(lines, "serverTlsCertificateFile", config.serverTlsCertificateFile, report);
}

// Why the file at path cannot be opened for reading, or nothing.
std::optional<std::string> unreadable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::string(std::strerror(errno));
    ::close(fd);
    return std::nullopt;
}

// A file of option that TLS must load; the problem, when it cannot, with the system's or the TLS
// library's reason.
bool loads(const std::vector<std::string>& lines, const char* option, const std::string& path, bool loaded,
           st_CheckReport& report) {
    if (loaded) return true;
    const std::optional<std::string> reason = unreadable(path);
    const std::string tlsReason = queuedTlsErrors();
    report.problem(optionLine(lines, option), std::string(option) + " " + path + " cannot be loaded: " +
                                                  (reason              ? *reason
                                                   : tlsReason.empty() ? "no reason given"
                                                                       : tlsReason));
    return false;
}

// What a TLS connection to the provider needs: the trusted certificates and, for the FMPlugin
// protocol word, the client certificate with its key.
void checkProviderTls(const std::vector<std::string>& lines, const Config& config, st_CheckReport& report) {
    if (config.providerHostname.empty() || config.providerTls.protocol == "HTTP") return;
    const Context context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context) return;
    const std::string& file = config.providerTls.verificationFile;
    const std::string& folder = config.providerTls.verificationPath;
    if (!file.empty() || !folder.empty())
        loads(lines, file.empty() ? "providerSslVerificationPath" : "providerSslVerificationFilename",
              file.empty() ? folder : file,
              SSL_CTX_load_verify_locations(context.get(), file.empty() ? nullptr : file.c_str(),
                                            folder.empty() ? nullptr : folder.c_str()) == 1,
              report);
    if (config.providerTls.protocol != "FMPlugin") return;
    const std::string& certificate = config.providerTls.clientCertificateFile;
    const std::string& key = config.providerTls.clientKeyFile;
    if (!loads(lines, "providerClientCertificateFile", certificate,
               SSL_CTX_use_certificate_chain_file(context.get(), certificate.c_str()) == 1, report) ||
        !loads(lines, "providerClientKeyFile", key,
               SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) == 1, report))
        return;
    if (SSL_CTX_check_private_key(context.get()) != 1) {
        ERR_clear_error();
        return report.problem(optionLine(lines, "providerClientKeyFile"),
                              "providerClientKeyFile " + key + ": the key does not belong to " + certificate);
    }
    checkValidity(lines, "providerClientCertificateFile", certificate, report);
}

void checkRights(const std::vector<std::string>& lines, const Config& config, st_CheckReport& report) {
    const std::string& path = config.serverClientRights;
    if (path.empty()) return;
    std::vector<std::string> rights;
    std::string reason;
    if (!readConfigLines(path, rights, &reason))
        return report.problem(optionLine(lines, "serverClientRights"),
                              "Rights file " + path + " cannot be read: " + reason);
    // Its errors name their lines in the rights file.
    for (const std::string& error : parseRights(rights).errors) report.problem(0, "Rights file " + path + ": " + error);
}

std::string summary(std::size_t problems) {
    if (problems == 0) return "Configuration OK\n";
    return std::to_string(problems) + (problems == 1 ? " problem" : " problems") + " found.\n";
}

} // namespace

int runCheck(const st_ConfigFile& file) {
    const std::optional<std::vector<std::string>> read = readCommandConfig(file);
    if (!read) return 1;
    const std::vector<std::string>& lines = *read;
    st_CheckReport report;
    const Config config = readOptions(file.directory, lines, report.problems, eLogFolder::leave);
    checkPhones(lines, file.directory, config, report);
    checkServerTls(lines, config, report);
    checkProviderTls(lines, config, report);
    checkRights(lines, config, report);
    // In the order of the file; problems of no one line (an option not set) after them.
    std::stable_sort(report.problems.begin(), report.problems.end(), [](const auto& a, const auto& b) {
        return (a.line == 0 ? SIZE_MAX : a.line) < (b.line == 0 ? SIZE_MAX : b.line);
    });
    std::string text;
    for (const st_ConfigProblem& problem : report.problems) text += locatedProblem(problem) + "\n";
    for (const std::string& note : report.notes) text += note + "\n";
    printMessage(text + summary(report.problems.size()));
    return report.problems.empty() ? 0 : 1;
}

} // namespace telvina
