#include "Openssl.h"

// Placeholder: replaced by the connection implementation.
Openssl::Openssl(std::string h, std::string p, std::string proto, std::string vf, std::string vp, int32_t mv,
                 int32_t vd, std::string ck, std::string cc)
    : host(std::move(h)), port(std::move(p)), verificationFile(std::move(vf)), verificationPath(std::move(vp)),
      minProtocolVersion(mv), verifyDepth(vd), protocol(std::move(proto)), clientKeyFile(std::move(ck)),
      clientCertificateFile(std::move(cc)) {}
Openssl::~Openssl() = default;
int Openssl::initializeContext() { return -1; }
int Openssl::set_secure() { return -1; }
int Openssl::secureConnect() { return -1; }
bool Openssl::connect() { return false; }
int Openssl::verify_connection() { return -1; }
void Openssl::clear() {}
void Openssl::safe_end() {}
std::string Openssl::getLog() const { return log; }
void Openssl::updateLog(const std::string& m) { log += m; }
int Openssl::getSocket() const { return -1; }
bool Openssl::writeAll(const std::string&) { return false; }
void Openssl::setTimeouts(int, int) {}
