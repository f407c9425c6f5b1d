// cCalculation: the host's small calculation language.
//   calculation := value
//   value       := number | text | Get(FileName) | ScriptNames(value) | NAME [ "(" [ value { ";" value } ] ")" ]
// A number is [-]digits[.digits]; a text is in double quotes, with \r, \n, \t, \\ and \" standing
// for CR, LF, tab, backslash and quote. NAME is a registered function (any letter case).
// One evaluation on the host's thread; the instance is used once.
#pragma once

#include "FMXExprEnv.h"

#include <string>

namespace telvina {

class cPluginHost;

class cCalculation {
public:
    cCalculation(cPluginHost& host, const fmx::ExprEnv& env) : host_(host), env_(env) {}

    // 0 and the value, kErrCalculation for a calculation the host cannot read, or the error a
    // function returned.
    fmx::errcode evaluate(const std::string& text, fmx::Data& result);

private:
    fmx::errcode value(fmx::Data& out);
    fmx::errcode callFunction(const std::string& name, fmx::Data& out);
    fmx::errcode builtIn(const std::string& name, fmx::Data& out, bool& handled);
    fmx::errcode parameters(fmx::DataVect& out);
    bool number(fmx::Data& out);
    bool text(fmx::Data& out);
    std::string identifier();
    bool consume(char c);
    void skipBlanks();

    cPluginHost& host_;
    const fmx::ExprEnv& env_;
    std::string source_;
    std::size_t pos_ = 0;
};

} // namespace telvina
