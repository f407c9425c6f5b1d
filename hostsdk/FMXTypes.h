// Basic types of the host SDK stand-in: fixed-size integers, the 16-bit error code, the
// exception that object operations raise, and the plug-in id.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace fmx {

using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uchar = unsigned char;
using unichar16 = char16_t;
using errcode = int16;

// Error codes of the stand-in (0 is success everywhere).
constexpr errcode kNoError = 0;
constexpr errcode kErrUnavailable = 3;    // no host is attached to the operation
constexpr errcode kErrBadParameter = 102; // a value outside what the operation accepts
constexpr errcode kErrRefused = 8;        // the host refused a registration
constexpr errcode kErrCalculation = 1200; // a calculation the host cannot evaluate

// Size and position arguments: "to the end" and the answer of a failed search.
constexpr uint32 kSizeEnd = 0xFFFFFFFFu;
constexpr uint32 kNotFound = 0xFFFFFFFFu;

// Raised by object operations for any failure other than running out of memory
// (which raises std::bad_alloc).
class Exception : public std::runtime_error {
public:
    Exception(errcode code, const std::string& what) : std::runtime_error(what), code_(code) {}
    errcode code() const { return code_; }

private:
    errcode code_;
};

// Four-character id, used as the plug-in id of every registration.
class QuadChar {
public:
    QuadChar(char a, char b, char c, char d) : chars_{a, b, c, d} {}
    char operator[](int index) const { return chars_[index & 3]; }
    std::string str() const { return std::string(chars_, 4); }
    friend bool operator==(const QuadChar& a, const QuadChar& b) { return a.str() == b.str(); }

private:
    char chars_[4];
};

} // namespace fmx
