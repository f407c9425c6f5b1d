// The plug-in's localised strings: entries "String<number>" of the bundle's table "Localizable"
// (1 display name, 2 configuration text, 100 + function id the function's prototype).
// Host's thread only (it reads the bundle kept from the initialise message).
#pragma once

#include "FMXTypes.h"

namespace telvina {

// Fills buffer with the entry, zero ended, or with an empty string when the entry is missing or
// does not fit (its length is at least capacity - 1). capacity counts UTF-16 units.
void ReadString(fmx::unichar16* buffer, fmx::uint32 capacity, int number);
// As ReadString; returns the number of characters copied (0 when none).
fmx::uint32 Sub_OSXLoadString(int number, fmx::unichar16* buffer, fmx::uint32 capacity);

} // namespace telvina
