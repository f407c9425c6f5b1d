// Test certificates made with the OpenSSL API: a trusted authority, server certificates for the
// loopback names, a certificate for another name, an untrusted authority with its own server
// certificate, and a client key and certificate (plus a key that does not match it).
//
// Every file is PEM. Generation takes a fraction of a second; a test suite usually makes one set in
// SetUpTestSuite. The object only holds paths and is safe to read from any thread.
#pragma once

#include <string>

namespace telvina::test {

class TestPki {
public:
    // Writes all files into folder, which must exist; throws std::runtime_error on failure.
    explicit TestPki(const std::string& folder);
    // One set for the whole test process, made on first use in a temporary folder of its own.
    static const TestPki& shared();

    std::string folder;

    std::string caCertificate; // the trusted authority ("Telvina Test CA")
    std::string caKey;
    std::string caDirectory; // a folder holding caCertificate under its hash name

    std::string serverCertificate; // CN localhost, names localhost and 127.0.0.1, signed by the CA
    std::string serverKey;

    std::string otherNameCertificate; // CN and name other.invalid only, signed by the CA
    std::string otherNameKey;

    std::string untrustedCaCertificate;     // a second authority that no test trusts
    std::string untrustedServerCertificate; // localhost and 127.0.0.1, signed by the untrusted CA
    std::string untrustedServerKey;

    std::string clientCertificate; // CN telvina-client, client use, signed by the CA
    std::string clientKey;
    std::string mismatchedClientKey; // a valid key that does not belong to clientCertificate
};

} // namespace telvina::test
