// A fixed reply, written straight from this text by session threads, which may still run while
// the process exits and destroys its static objects: it is never destroyed.
#pragma once

#include <string>
#include <utility>

namespace telvina {

inline const std::string& lastingReply(std::string text) { return *new const std::string(std::move(text)); }

} // namespace telvina
