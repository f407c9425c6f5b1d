#include "TlsOptions.h"

#include "ErrorCodes.h"
#include "FMUtils.h"
#include "STPhone.h"
#include "STls.h"

#include <string>

namespace telvina {

namespace {

enum TlsOption { kTls = 0, kTlsCAFile, kTlsCertificateFile, kTlsKeyFile, kTlsOptions };
const char* kTlsNames[kTlsOptions] = {"serverTls", "serverTlsCAFile", "serverTlsCertificateFile", "serverTlsKeyFile"};

std::string* pathOption(st_TlsOptions& options, int index) {
    switch (index) {
        case kTlsCAFile:
            return &options.caFile;
        case kTlsCertificateFile:
            return &options.certificateFile;
        case kTlsKeyFile:
            return &options.keyFile;
        default:
            return nullptr;
    }
}

std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void setText(const std::string& utf8, fmx::Data& result) {
    FMUtils::SString2FMData(SString(utf8), result.GetLocale(), result);
}

} // namespace

int tlsOptionIndex(const fmx::Text& name) { return FMUtils::FindFMTextInArray(name, kTlsNames, kTlsOptions); }

void readTlsOption(int index, fmx::Data& result) {
    st_TlsOptions options = gClient.getTlsOptions();
    if (index == kTls)
        setText(options.enabled ? "on" : "off", result);
    else if (std::string* path = pathOption(options, index))
        setText(*path, result);
}

int setTlsOption(int index, const fmx::Text& value, fmx::Data& result) {
    // Paths are file-system names, so they keep every character (UTF-8), not the native encoding.
    const std::string text = FMUtils::FMText2SString(value, fmx::kEncodingUTF8).str();
    st_TlsOptions options = gClient.getTlsOptions();
    if (index == kTls) {
        const std::string word = lowerCased(text);
        if (word != "on" && word != "off") return kErrWrongParameter;
        if (word == "on" && !STls::available()) return kErrTlsUnavailable;
        options.enabled = word == "on";
    } else if (std::string* path = pathOption(options, index)) {
        *path = text;
    } else {
        return kErrWrongParameter;
    }
    gClient.setTlsOptions(options);
    readTlsOption(index, result);
    return 0;
}

} // namespace telvina
