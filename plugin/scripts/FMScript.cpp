#include "FMScript.h"

// The queue arrives with the script-triggering module; until then there is nothing to drain.
void FMScript::runScheduledScripts() {}
