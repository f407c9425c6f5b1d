// How this server speaks to a peer that it connects to (a phone, the provider): the protocol word
// and, over TLS, what it trusts and the certificate it shows. One record serves the configuration's
// provider options, the provider's settings and each phone's settings.
//
// A plain value record: copied between threads, never shared.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace telvina {

// The protocol number of TLS 1.0, the lowest version accepted unless the configuration says more.
constexpr int32_t tls10Version = 0x0301;

struct st_TlsClientSettings {
    st_TlsClientSettings() = default;
    explicit st_TlsClientSettings(std::string protocolWord) : protocol(std::move(protocolWord)) {}

    // "HTTP": plain; "HTTPS": TLS with a check of the peer's certificate after the handshake;
    // "FMPlugin": TLS that shows the client certificate below; any other word: TLS.
    std::string protocol;
    std::string verificationFile; // trusted certificates, PEM
    std::string verificationPath; // folder of trusted certificates (hashed names)
    int32_t minProtocolVersion = tls10Version;
    int32_t verifyDepth = 4;           // the longest certificate chain accepted
    std::string clientKeyFile;         // "FMPlugin": the PEM private key shown
    std::string clientCertificateFile; // "FMPlugin": the PEM certificate (chain) of that key

    bool operator==(const st_TlsClientSettings& other) const = default;

    // The same trust for a peer of protocol that is shown no client certificate.
    st_TlsClientSettings trustFor(std::string peerProtocol) const {
        st_TlsClientSettings trust = *this;
        trust.protocol = std::move(peerProtocol);
        trust.clientKeyFile.clear();
        trust.clientCertificateFile.clear();
        return trust;
    }
};

} // namespace telvina
