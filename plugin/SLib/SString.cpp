/*
 * Stores text in a std::string and adds null-tolerant construction and line-break handling. Both
 * line-break methods take their bytes from one helper, whose null result for an unknown kind makes
 * them do nothing.
 */
#include "SString.h"

#include <cstring>
#include <utility>

namespace telvina {

namespace {

const char* lineBreakSequence(int kind) {
    switch (kind) {
        case SString::kLF:
            return "\n";
        case SString::kCR:
            return "\r";
        case SString::kCRLF:
            return "\r\n";
        default:
            return nullptr;
    }
}

bool isBreakChar(char c) { return c == '\r' || c == '\n'; }

} // namespace

// A null pointer gives an empty string, since std::string cannot be built from null.
SString::SString(const char* text) : data_(text ? text : "") {}

SString::SString(const char* bytes, std::size_t length) : data_(bytes ? std::string(bytes, length) : std::string()) {}

SString::SString(std::string text) : data_(std::move(text)) {}

SString::SString(std::string_view text) : data_(text) {}

SString& SString::append(const char* bytes, std::size_t length) {
    if (bytes) data_.append(bytes, length);
    return *this;
}

SString& SString::append(std::string_view text) {
    data_.append(text);
    return *this;
}

SString& SString::operator+=(char c) {
    data_.push_back(c);
    return *this;
}

void SString::addLineBreak(int kind) {
    if (const char* sequence = lineBreakSequence(kind)) data_.append(sequence);
}

void SString::setLineBreaks(int kind) {
    const char* sequence = lineBreakSequence(kind);
    if (!sequence || data_.empty()) return;
    std::string out;
    // The extra eighth leaves room for single breaks that grow to CR LF; more than that only costs
    // a reallocation.
    out.reserve(data_.size() + data_.size() / 8);
    for (std::size_t i = 0; i < data_.size(); ++i) {
        const char c = data_[i];
        if (!isBreakChar(c)) {
            out.push_back(c);
            continue;
        }
        // A CR LF or LF CR pair is one break; two equal break characters are two.
        const bool pair = i + 1 < data_.size() && isBreakChar(data_[i + 1]) && data_[i + 1] != c;
        // Pairs are taken from the left: LF CR LF is one pair and a lone LF, so two breaks. With
        // kLF, "a\r\n\nb" becomes "a\n\nb".
        if (pair) ++i;
        out.append(sequence);
    }
    data_ = std::move(out);
}

} // namespace telvina
