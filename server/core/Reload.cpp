#include "Reload.h"

void checkConfigFile(std::string*, std::vector<std::string>*, cOpensslServer*) {}
