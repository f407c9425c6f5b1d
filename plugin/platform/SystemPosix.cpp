#include "System.h"

namespace telvina {

namespace platform {

std::string localTimeText(std::time_t time) {
    char text[32];
    return ::ctime_r(&time, text) ? text : "";
}

const char* const kHostPlatform = "Mac OS X";

} // namespace platform

} // namespace telvina
