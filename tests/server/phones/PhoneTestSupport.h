// Shared pieces of the phone tests: a folder whose log files the tests read, and a log writer
// writing into it.
#pragma once

#include "LogWriter.h"
#include "ServerFixture.h"
#include "cPhoneRegistry.h"

#include <memory>
#include <string>

namespace telvina::test {

// A temporary folder (through ServerFixture, whose server is never started) with a log writer
// logging into it.
struct st_PhoneWorkspace {
    ServerFixture folder;
    std::shared_ptr<LogWriter> logWriter = std::make_shared<LogWriter>(folder.dir() + "TelvinaServer.log");

    std::string log() const { return folder.log(); }
};

// The configuration's trust for phones: the trusted-certificates file and the lowest TLS version.
inline st_TlsClientSettings phoneTrust(const std::string& verificationFile = "", int32_t minProtocolVersion = 769) {
    st_TlsClientSettings trust;
    trust.verificationFile = verificationFile;
    trust.minProtocolVersion = minProtocolVersion;
    return trust;
}

} // namespace telvina::test
