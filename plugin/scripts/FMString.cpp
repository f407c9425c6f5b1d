#include "FMString.h"

#include <vector>

namespace telvina {

namespace {

constexpr fmx::uint32 kCppStringCapacity = 4096;

fmx::uint32 toUnits(int value) { return value < 0 ? fmx::kSizeEnd : static_cast<fmx::uint32>(value); }

} // namespace

FMString::FMString(const fmx::Text& text, int start, int length) {
    text_.SetText(text, toUnits(start), toUnits(length));
}

SString FMString::createAString(int) const {
    std::vector<char> buffer(text_.GetSize() + 1);
    text_.GetBytes(buffer.data(), static_cast<fmx::uint32>(buffer.size()), 0, fmx::kSizeEnd, fmx::kEncodingNative);
    return SString(buffer.data());
}

std::string ConvertToCppString(const fmx::Text& text) {
    std::vector<char> buffer(kCppStringCapacity);
    text.GetBytes(buffer.data(), kCppStringCapacity, 0, fmx::kSizeEnd, fmx::kEncodingNative);
    return std::string(buffer.data());
}

} // namespace telvina
