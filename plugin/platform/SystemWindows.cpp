#include "System.h"

namespace telvina {

namespace platform {

std::string localTimeText(std::time_t time) {
    char text[32];
    return ::ctime_s(text, sizeof text, &time) == 0 ? text : "";
}

const char* const kHostPlatform = "Windows";

} // namespace platform

} // namespace telvina
