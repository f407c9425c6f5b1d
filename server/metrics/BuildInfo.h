// The version of this build, as the project's CMake version gives it ("3.0.3").
#pragma once

namespace telvina {

extern const char* const telvinaVersion;

} // namespace telvina
