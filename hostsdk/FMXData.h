// Values of the host SDK stand-in: locales, fixed-point numbers, data values with a native type,
// and parameter lists. Plain values: not thread-safe, each instance belongs to one thread at a time.
#pragma once

#include "FMXText.h"

#include <vector>

namespace fmx {

// A locale; the plug-in only asks for kind 1, the host's current system locale.
class Locale {
public:
    enum Kind : int32 { kSystem = 1 };
    explicit Locale(int32 kind = kSystem) : kind_(kind) {}
    int32 GetKind() const { return kind_; }
    friend bool operator==(const Locale& a, const Locale& b) { return a.kind_ == b.kind_; }

private:
    int32 kind_;
};

// A decimal number with a precision (the number of digits the host keeps after the point).
class FixPt {
public:
    explicit FixPt(int64 value = 0, int32 precision = 16) : value_(static_cast<double>(value)), precision_(precision) {}

    void AssignInt(int32 value) { value_ = value; }
    void AssignInt64(int64 value) { value_ = static_cast<double>(value); }
    void AssignDouble(double value);
    double AsFloat() const { return value_; }
    int64 AsLong() const;
    int32 GetPrecision() const { return precision_; }
    void SetPrecision(int32 precision);

    // The number as the host shows it: "42", "0.5", "-3259".
    std::string ToDisplayString() const;

private:
    double value_;
    int32 precision_;
};

// A value with a native type. The text form is always kept; a number also keeps its FixPt.
class Data {
public:
    enum DataType : int32 { kDTInvalid = 0, kDTText = 1, kDTNumber = 2 };

    Data() = default;

    // Sets the value from a text; with native type kDTNumber the text is read as a number.
    void SetAsText(const Text& text, const Locale& locale, int32 nativeType = kDTText);
    const Text& GetAsText() const { return text_; }
    void SetAsNumber(const FixPt& number, int32 nativeType = kDTNumber);
    const FixPt& GetAsNumber() const { return number_; }
    int32 GetNativeType() const { return type_; }
    // Changes the native type, converting the value (throws Exception for an unknown type).
    void ConvertData(int32 nativeType);
    const Locale& GetLocale() const { return locale_; }
    void Clear(int32 nativeType = kDTInvalid);
    bool IsEmpty() const { return type_ == kDTInvalid || (type_ == kDTText && text_.GetSize() == 0); }

private:
    void numberFromText();
    void textFromNumber();

    Text text_;
    FixPt number_;
    Locale locale_;
    int32 type_ = kDTInvalid;
};

// The parameter list of a function call.
class DataVect {
public:
    uint32 Size() const { return static_cast<uint32>(items_.size()); }
    bool IsEmpty() const { return items_.empty(); }
    void Clear() { items_.clear(); }
    void PushBack(const Data& item) { items_.push_back(item); }

    // The item at an index (throws Exception when the index is out of range).
    const Data& At(uint32 index) const;
    const Text& AtAsText(uint32 index) const { return At(index).GetAsText(); }
    const FixPt& AtAsNumber(uint32 index) const { return At(index).GetAsNumber(); }

private:
    std::vector<Data> items_;
};

} // namespace fmx
