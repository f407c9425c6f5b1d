// STls in a build without TLS: every handshake fails at once. Phone_Set does not let TLS be
// switched on in such a build, so this is only the last guard.
#include "STls.h"

namespace telvina {

bool STls::available() { return false; }

STls::~STls() = default;

int STls::handshake(platform::Socket, const char*, const st_TlsOptions&, float, std::string& failure) {
    failure = ErrorMessage(kErrTlsUnavailable);
    return kErrTlsUnavailable;
}

int STls::read(char*, int, std::string&) { return 0; }

int STls::write(const char*, std::size_t) { return kTlsFailed; }

} // namespace telvina
