#include "cPhoneLogins.h"

namespace telvina {

bool cPhoneLogins::asksForDigest(const std::string& extension) const {
    std::lock_guard lock(mutex);
    auto found = digestPhones.find(extension);
    return found != digestPhones.end() && found->second;
}

void cPhoneLogins::setAsksForDigest(const std::string& extension, bool digest) {
    std::lock_guard lock(mutex);
    digestPhones[extension] = digest;
}

} // namespace telvina
