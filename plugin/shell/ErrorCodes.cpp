#include "ErrorCodes.h"

#include "FMUtils.h"

const std::map<int, std::string> gErrorStrings = {
    {0, "0"},
    {kErrNotImplemented, "Not implemented"},
    {kErrWrongParameter, "Wrong parameter"},
    {kErrUnknown, "Unknown error"},
    {kErrWrongScriptName, "Wrong script name"},
    {kErrWrongEventName, "Wrong event name"},
    {2430, "STLI: Already monitored"},
    {2431, "STLI: No device"},
    {2432, "STLI: No monitor"},
    {2433, "STLI: Unavailable request"},
    {2434, "STLI: Pending request"},
    {2435, "STLI: No connection"},
    {2436, "STLI: No call"},
    {2437, "STLI: Link out of service"},
    {2438, "STLI: Invalid parameter"},
    {2439, "STLI: Invalid number of parameters"},
    {2440, "STLI: Invalid forwarding feature"},
    {2441, "STLI: Invalid device feature"},
    {2442, "STLI: Invalid agent state"},
    {2443, "STLI: Invalid command"},
    {2445, "STLI: No multiple instance"},
    {kErrSTLIUnknown, "STLI: Unknown error"},
    {kErrMiddleware, "Middleware Error"},
    {kErrTls, "TLS: handshake failed"},
    {kErrNotConnected, "Socket is not connected"},
    {kErrTimeOut, "Time out"},
};

const std::string& ErrorMessage(int number)
{
    static const std::string unknown = "Uknown error";
    const auto found = gErrorStrings.find(number);
    return found == gErrorStrings.end() ? unknown : found->second;
}

void ErrorCode2Data(int number, fmx::Data& result)
{
    fmx::FixPt value;
    value.AssignInt(number);
    result.SetAsNumber(value, fmx::Data::kDTNumber);
}

void ErrorString2Data(int number, fmx::Data& result)
{
    const fmx::Locale locale = result.GetLocale();
    FMUtils::SString2FMData(SString(ErrorMessage(number)), locale, result);
}
