// `TelvinaServer --check` with the real binary: a sound configuration with everything it names,
// and one that holds one problem of each kind. The phone and the provider are loopback peers that
// must hear nothing.
#include "ChildProcess.h"
#include "LocalHttpServer.h"
#include "ServerFixture.h"
#include "TcpClient.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace telvina {

using namespace telvina::test;

namespace {

const std::string goodDefinition = R"({
  "port": "80", "protocol": "HTTP",
  "makeCall": {"method": "GET", "resource": "/dial?n=$destinationNumber"},
  "answerCall": {"method": "GET", "resource": "/answer"},
  "clearConnection": {"method": "GET", "resource": "/hangup"},
  "transferCall": {"method": "GET", "resource": "/transfer?n=$destinationNumber"},
  "holdCall": {"method": "GET", "resource": "/hold"},
  "retrieveCall": {"method": "GET", "resource": "/retrieve"},
  "monitorAutoConfiguration": {"1": {"method": "GET", "resource": "/setup?url=$serverUrl"}}
})";

// A self-signed certificate that ended a day ago, and its key.
void writeExpiredCertificate(const std::string& certificatePath, const std::string& keyPath) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    ASSERT_TRUE(key && certificate);
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -30L * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), -24L * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("expired"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
    FILE* out = std::fopen(certificatePath.c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, certificate.get());
    std::fclose(out);
    out = std::fopen(keyPath.c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
}

class ConfigCheck : public ::testing::Test {
protected:
    ConfigCheck() {
        std::filesystem::create_directory(folder.dir() + "pki");
        pki = std::make_unique<TestPki>(folder.dir() + "pki/");
    }

    st_ProgramRun check(const std::string& configName) const {
        return runProgram({TELVINA_SERVER_BINARY, "--check", "--config", folder.dir() + configName});
    }
    // The options every case shares, seven lines: a loopback provider over HTTP, a port that nothing
    // serves, no providerPingString.
    std::string options() const {
        return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + provider.portText() +
               "\nproviderProtocol=HTTP\nproviderUsername=u\nproviderPassword=p\nserverPort=" + std::to_string(port) +
               "\n";
    }

    ServerFixture folder; // never started: the folder the configuration and its files lie in
    std::unique_ptr<TestPki> pki;
    LocalHttpServer provider;
    LocalHttpServer phone;
    const int port = freeTcpPort();
};

// Everything is read and found sound; the one thing it tells besides is the certificate's expiry.
// Nothing listens, the peers hear nothing, and neither the log nor its folder is made.
TEST_F(ConfigCheck, SoundConfigurationIsOkAndStartsOrSendsNothing) {
    folder.writeFile("etc/defs/desk.json", goodDefinition);
    folder.writeFile("etc/rights.txt", "address:loopback: monitor=* control=* raw=*\nany: monitor=none\n");
    folder.writeFile("etc/TelvinaServer.txt",
                     options() + "providerPingString={}\nserverLogFilePath=logs/day.log\nserverTlsPort=" +
                         std::to_string(freeTcpPort()) + "\nserverTlsCertificateFile=../pki/server.pem\n" +
                         "serverTlsKeyFile=" + pki->serverKey + "\nserverTlsClientCAFile=../pki/ca.pem\n" +
                         "serverAllowedClients=loopback, fd00::/8\nserverClientRights=rights.txt\n"
                         "phone 201@127.0.0.1:" +
                         phone.portText() + " defs/desk.json\nphone 202@127.0.0.1 " + folder.dir() +
                         "etc/defs/desk.json u secret\n");
    ASSERT_EQ(pki->serverCertificate, folder.dir() + "pki/server.pem");
    ASSERT_EQ(pki->caCertificate, folder.dir() + "pki/ca.pem");

    const st_ProgramRun run = check("etc/TelvinaServer.txt");
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string expiry =
        "serverTlsCertificateFile " + folder.dir() + "etc/../pki/server.pem: the certificate expires on ";
    EXPECT_EQ(run.output.rfind(expiry, 0), 0u) << run.output;
    // The test certificates are made for seven days, less the moments since.
    const std::size_t days = run.output.find(", in ");
    ASSERT_NE(days, std::string::npos) << run.output;
    EXPECT_TRUE(run.output.compare(days, 13, ", in 7 days.\n") == 0 ||
                run.output.compare(days, 13, ", in 6 days.\n") == 0)
        << run.output;
    EXPECT_EQ(run.output.substr(days + 13), "Configuration OK\n");

    EXPECT_FALSE(TcpClient().connect(port));
    EXPECT_EQ(phone.requestCount(), 0u);
    EXPECT_EQ(provider.requestCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder.dir() + "etc/logs"));
    EXPECT_EQ(folder.log(), "");
}

// One problem of each kind, each on its line and in the order of the file; those of no one line
// (a mandatory option not set) come last, and the rights file names its own lines.
TEST_F(ConfigCheck, EveryKindOfProblemIsNamedWithItsLine) {
    folder.writeFile("good.json", goodDefinition);
    folder.writeFile("syntax.json", "{\n  \"port\": \"80\"\n  \"protocol\": \"HTTP\"\n}\n");
    folder.writeFile("partial.json", R"({"makeCall": {"resource": "/dial"}, "answerCall": {}})");
    folder.writeFile("rights.txt", "address:loopback: monitor=*\naddress:10.0.0.0/33: monitor=*\n");
    writeExpiredCertificate(folder.dir() + "expired.pem", folder.dir() + "expired.key");
    // After the seven lines of options(), one line an element, from line 8 on.
    const std::vector<std::string> lines = {
        "serverAllowedClient=127.0.0.1",
        "serverAllowedClients=127.0.0.1, 10.203.1.0/42",
        "providerVerifyDepth=deep",
        "serverTlsPort=" + std::to_string(freeTcpPort()), // 11
        "serverTlsCertificateFile=pki/server.pem",
        "serverTlsKeyFile=pki/client.key",
        "providerProtocol=FMPlugin",
        "providerSslVerificationFilename=absent-ca.pem", // 15
        "providerClientCertificateFile=expired.pem",
        "providerClientKeyFile=expired.key",
        "serverClientRights=rights.txt",
        "phone 201@127.0.0.1:" + phone.portText() + " good.json", // 19
        "phone 202@127.0.0.1 missing.json",
        "phone 203@127.0.0.1 syntax.json",
        "phone 204@127.0.0.1 partial.json",
        "phone 201@127.0.0.1 good.json", // 23
        "phone 205 good.json",
        "serverPort=1",
    };
    std::string text = options();
    for (const std::string& line : lines) text += line + "\n";
    folder.writeFile("TelvinaServer.txt", text);

    const st_ProgramRun run = check("TelvinaServer.txt");
    EXPECT_EQ(run.status, 1);
    const std::string dir = folder.dir();
    const std::string partial = "line 22: Phone 204: " + dir + "partial.json: the definition has no ";
    const std::string expected =
        "line 8: Unsupported config entry: serverAllowedClient (did you mean serverAllowedClients?)\n"
        "line 9: Option serverAllowedClients: \"10.203.1.0/42\" is not an address, a range without host bits "
        "(everyone is written any, never /0) or one of loopback, private, any\n"
        "line 10: Option providerVerifyDepth is not a valid number\n"
        "line 11: TLS port not set up: the key in " +
        dir + "pki/client.key does not belong to the certificate (";
    EXPECT_EQ(run.output.substr(0, expected.size()), expected) << run.output;
    const std::string providerFiles =
        ").\n"
        "line 15: providerSslVerificationFilename " +
        dir +
        "absent-ca.pem cannot be loaded: No such file or "
        "directory\n"
        "line 16: providerClientCertificateFile " +
        dir + "expired.pem: the certificate expired on ";
    EXPECT_NE(run.output.find(providerFiles), std::string::npos) << run.output;
    const std::string rest =
        "line 20: Phone 202: " + dir +
        "missing.json: the file cannot be read: No such file or directory\n"
        "line 21: Phone 203: " +
        dir +
        "syntax.json: syntax error at line 3, column 3: Missing ',' or '}' in "
        "object declaration\n" +
        partial + "answerCall request\n" + partial + "clearConnection request\n" + partial + "transferCall request\n" +
        partial + "holdCall request\n" + partial +
        "retrieveCall request\n"
        "line 23: Phone 201: named again; the entry on line 19 counts\n"
        "line 24: Phone 205: the entry names no address: write the phone's address after the extension and an '@'\n"
        "Option serverPort on line 25 is ignored: options must come before the first phone entry (line 19)\n"
        "Option providerPingString not set\n"
        "Rights file " +
        dir +
        "rights.txt: line 2: \"10.0.0.0/33\" is not an address, a range or one of loopback, "
        "private\n18 problems found.\n";
    ASSERT_GE(run.output.size(), rest.size());
    EXPECT_EQ(run.output.substr(run.output.size() - rest.size()), rest) << run.output;
    EXPECT_EQ(phone.requestCount(), 0u);
    EXPECT_EQ(provider.requestCount(), 0u);
}

// The file itself cannot be read: said as start-up says it, with the name as given.
TEST_F(ConfigCheck, UnreadableFileIsNamedAsGiven) {
    const st_ProgramRun run = check("absent.txt");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, folder.dir() + "absent.txt does not exist.\n");
}

} // namespace

} // namespace telvina
