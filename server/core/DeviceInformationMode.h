// The words that switch DeviceInformation lines on and off, shared by the serverDeviceInformation
// option and the DeviceInformation field of a client's hello. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace telvina {

// True for "Standard" and "Extended" (this server has no extended information, so Extended
// gets the standard lines), false for "Off"; letter case does not count. Nothing for any other word.
std::optional<bool> deviceInformationFromWord(std::string_view word);

} // namespace telvina
