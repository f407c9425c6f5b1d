#include "TlsErrors.h"

#include "LogText.h"

#include <openssl/err.h>

namespace telvina {

std::string queuedTlsErrors() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    for (unsigned long code; (code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        std::string error = reason;
        // The detail, such as the call that failed, is the library's only hint at the cause.
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') error += std::string(" (") + data + ")";
        if (!text.empty()) text += "; ";
        text += loggableInput(error);
    }
    return text;
}

} // namespace telvina
