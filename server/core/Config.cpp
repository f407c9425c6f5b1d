#include "Config.h"

// Placeholder: replaced by the configuration reader.
bool ConfigBuild::setVariable(const std::string&, const std::string&) { return false; }
int32_t ConfigBuild::getSecurityVersion(const std::string&) { return 769; }
Config readConfig(const std::string&, const std::vector<std::string>&) { return Config{}; }
void setPath(std::string&, const std::string&) {}
void checkConfig(const ConfigBuild&) {}
bool readConfigLines(const std::string&, std::vector<std::string>&) { return false; }
