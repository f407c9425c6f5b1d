#include "RawPattern.h"

namespace telvina {

bool RawPattern::available() { return false; }

std::unique_ptr<RawPattern::Text> RawPattern::prepare(const std::string&) { return nullptr; }

std::unique_ptr<RawPattern> RawPattern::compile(const std::string&) { return nullptr; }

} // namespace telvina
