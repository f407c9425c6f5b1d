#include "cProviderFactory.h"

// Placeholder: replaced by the provider kinds.
namespace {
class cPlaceholderProvider : public cProvider {
public:
    using cProvider::cProvider;
    std::string sendHttpRequest(const std::string&) override { return "error_ind ERROR RawCommand"; }
};
}  // namespace

std::shared_ptr<cProvider> cProviderFactory::CreateFactory(Config config) {
    return std::make_shared<cPlaceholderProvider>(st_ProviderSettings::fromConfig(config));
}
