#include "cAlliancePhones.h"
#include "cCustomProvider.h"
#include "cProviderFactory.h"
#include "cRingCentral.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace telvina {

namespace {

struct KindCase {
    const char* name;
    std::vector<std::string> configLines;
    const std::type_info& kind;
};

class ProviderKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(ProviderKind, ConfigurationSelectsKind) {
    std::vector<st_ConfigProblem> problems;
    const Config config = readConfig("", GetParam().configLines, problems);
    const std::shared_ptr<cProvider> provider = cProviderFactory::CreateFactory(config);
    ASSERT_TRUE(provider);
    const cProvider& object = *provider;
    EXPECT_EQ(typeid(object), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, ProviderKind,
    ::testing::Values(KindCase{"CustomWithCapital", {"providerId=Custom"}, typeid(cCustomProvider)},
                      KindCase{"AlliancePhones", {"providerId=AlliancePhones"}, typeid(cAlliancePhones)},
                      KindCase{"RingCentral", {"providerId=ringcentral"}, typeid(cRingCentral)},
                      KindCase{"UnknownWord", {"providerId=somethingelse"}, typeid(cRingCentral)},
                      KindCase{"Empty", {"providerId="}, typeid(cRingCentral)},
                      KindCase{"Absent", {}, typeid(cRingCentral)}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; });

TEST(ProviderFactory, RingCentralWaitsTheFullPeriodAndStartsWithoutRefresher) {
    Config config;
    config.providerId = "ringcentral";
    const auto provider = std::dynamic_pointer_cast<cRingCentral>(cProviderFactory::CreateFactory(config));
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->getRefreshWait(), 1799);
    EXPECT_EQ(provider->getRefresherCount(), 0);
}

TEST(ProviderFactory, PassesSettingsOn) {
    Config config;
    config.providerId = "custom";
    config.providerHostname = "provider.example";
    config.providerPort = "8443";
    config.providerJwt = "jwt";
    const st_ProviderSettings settings = cProviderFactory::CreateFactory(config)->settings();
    EXPECT_EQ(settings.providerHostname, "provider.example");
    EXPECT_EQ(settings.providerPort, "8443");
    EXPECT_EQ(settings.providerJwt, "jwt");
}

} // namespace

} // namespace telvina
