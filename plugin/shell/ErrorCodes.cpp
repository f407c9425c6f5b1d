#include "ErrorCodes.h"

#include "FMUtils.h"

namespace telvina {

void ErrorCode2Data(int number, fmx::Data& result) {
    fmx::FixPt value;
    value.AssignInt(number);
    result.SetAsNumber(value, fmx::Data::kDTNumber);
}

void ErrorString2Data(int number, fmx::Data& result) {
    const fmx::Locale locale = result.GetLocale();
    FMUtils::SString2FMData(SString(ErrorMessage(number)), locale, result);
}

} // namespace telvina
