#include "BuildInfo.h"

namespace telvina {

const char* const telvinaVersion = TELVINA_VERSION;

} // namespace telvina
