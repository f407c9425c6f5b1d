#include "TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace telvina::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TestPki: ") + what);
}

KeyPtr newKey() {
    // EC keys keep generation fast; every TLS peer of the tests accepts them.
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    require(key != nullptr, "key generation failed");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

enum class Use { authority, server, client };

// A certificate for key with common name cn, signed by issuerKey (self-signed when issuer is null).
CertPtr makeCertificate(EVP_PKEY* key, const std::string& cn, Use use, const char* altNames, X509* issuer,
                        EVP_PKEY* issuerKey, long serial) {
    CertPtr cert(X509_new(), X509_free);
    require(cert != nullptr, "X509_new failed");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Telvina Tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    if (use == Use::authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, use == Use::server ? "serverAuth" : "clientAuth");
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    if (altNames != nullptr) addExtension(cert.get(), signer, NID_subject_alt_name, altNames);

    require(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing failed");
    return cert;
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    require(file != nullptr, "cannot write key file");
    bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    require(ok, "PEM_write_PrivateKey failed");
}

void writeCertificate(const std::string& path, X509* cert) {
    FILE* file = std::fopen(path.c_str(), "w");
    require(file != nullptr, "cannot write certificate file");
    bool ok = PEM_write_X509(file, cert) == 1;
    std::fclose(file);
    require(ok, "PEM_write_X509 failed");
}

// The hashed file name under which a trusted-certificate folder lookup finds cert.
std::string hashName(X509* cert) {
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    return name;
}

constexpr const char* loopbackNames = "DNS:localhost,IP:127.0.0.1";

} // namespace

TestPki::TestPki(const std::string& dir) : folder(dir) {
    auto path = [&](const char* file) { return (std::filesystem::path(folder) / file).string(); };

    KeyPtr ca = newKey();
    CertPtr caCert = makeCertificate(ca.get(), "Telvina Test CA", Use::authority, nullptr, nullptr, nullptr, 1);
    caKey = path("ca.key");
    caCertificate = path("ca.pem");
    writeKey(caKey, ca.get());
    writeCertificate(caCertificate, caCert.get());
    caDirectory = path("ca.d");
    std::filesystem::create_directories(caDirectory);
    writeCertificate((std::filesystem::path(caDirectory) / hashName(caCert.get())).string(), caCert.get());

    KeyPtr server = newKey();
    serverKey = path("server.key");
    serverCertificate = path("server.pem");
    writeKey(serverKey, server.get());
    writeCertificate(
        serverCertificate,
        makeCertificate(server.get(), "localhost", Use::server, loopbackNames, caCert.get(), ca.get(), 2).get());

    KeyPtr other = newKey();
    otherNameKey = path("other.key");
    otherNameCertificate = path("other.pem");
    writeKey(otherNameKey, other.get());
    writeCertificate(otherNameCertificate, makeCertificate(other.get(), "other.invalid", Use::server,
                                                           "DNS:other.invalid", caCert.get(), ca.get(), 3)
                                               .get());

    KeyPtr rogueCa = newKey();
    CertPtr rogueCaCert =
        makeCertificate(rogueCa.get(), "Telvina Untrusted CA", Use::authority, nullptr, nullptr, nullptr, 1);
    untrustedCaCertificate = path("untrusted-ca.pem");
    writeCertificate(untrustedCaCertificate, rogueCaCert.get());

    KeyPtr rogueServer = newKey();
    untrustedServerKey = path("untrusted-server.key");
    untrustedServerCertificate = path("untrusted-server.pem");
    writeKey(untrustedServerKey, rogueServer.get());
    writeCertificate(untrustedServerCertificate, makeCertificate(rogueServer.get(), "localhost", Use::server,
                                                                 loopbackNames, rogueCaCert.get(), rogueCa.get(), 2)
                                                     .get());

    KeyPtr client = newKey();
    clientKey = path("client.key");
    clientCertificate = path("client.pem");
    writeKey(clientKey, client.get());
    writeCertificate(
        clientCertificate,
        makeCertificate(client.get(), "telvina-client", Use::client, nullptr, caCert.get(), ca.get(), 4).get());

    mismatchedClientKey = path("client-mismatched.key");
    writeKey(mismatchedClientKey, newKey().get());
}

const TestPki& TestPki::shared() {
    static const std::string folder = [] {
        std::string path = (std::filesystem::temp_directory_path() / "telvina-pki-XXXXXX").string();
        if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return path + "/";
    }();
    static const TestPki pki(folder);
    return pki;
}

} // namespace telvina::test
