#include "BuildInfo.h"

const char* const telvinaVersion = TELVINA_VERSION;
