// The example phone definitions: they have the shape the server reads, and the simulator's
// definition drives the simulator through every action.
#include "LocalHttpServer.h"
#include "PhoneSim.h"
#include "PhoneSimRequests.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <sstream>

namespace telvina::test {
namespace {

using namespace std::chrono_literals;

const char* actionKeys[] = {"makeCall", "answerCall", "clearConnection", "transferCall", "holdCall", "retrieveCall"};

const char* reportedActions[] = {"onIncomingCall", "onCalling",      "onAnswerCall",  "onHangUp",
                                 "onHoldCall",     "onRetrieveCall", "onTransferCall"};

// The service requests a definition may have: the placeholder its resource needs (through
// "forwarding_types" where it has them), and the reports that confirm it beyond the seven.
struct st_ServiceKey {
    const char* key;
    const char* placeholder;
    std::vector<const char*> reports;
};
const st_ServiceKey serviceKeys[] = {
    {"consultationCall", "$destinationNumber", {}},
    {"alternateCall", nullptr, {}},
    {"reconnectCall", nullptr, {}},
    {"conferenceCall", nullptr, {"onConference"}},
    {"singleStepTransfer", "$destinationNumber", {}},
    {"deflectCall", "$destinationNumber", {"onDeflect"}},
    {"doNotDisturbOn", nullptr, {"onDndOn"}},
    {"doNotDisturbOff", nullptr, {"onDndOff"}},
    {"forwardingOn", "$destinationNumber", {"onForwardOn"}},
    {"forwardingOff", nullptr, {"onForwardOff"}},
    {"generateDigits", "$digits", {}},
};

// The resource of request for each forwarding type it names, or itself when it names none.
std::vector<std::string> resourcesOf(const Json::Value& request) {
    const std::string resource = request["resource"].asString();
    const Json::Value& types = request["forwarding_types"];
    if (!types.isObject()) return {resource};
    std::vector<std::string> resources;
    for (const char* type : {"immediate", "busy", "noAnswer"}) {
        EXPECT_TRUE(types[type].isString()) << type;
        std::string text = resource;
        text.replace(text.find("$forwardingType"), 15, types[type].asString());
        resources.push_back(text);
    }
    return resources;
}

// The example file with "$serverUrl" replaced, parsed as the server parses it (comments allowed).
Json::Value readExample(const std::string& name, const std::string& serverUrl) {
    std::ifstream in(std::string(TELVINA_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    for (size_t at = text.find("$serverUrl"); at != std::string::npos; at = text.find("$serverUrl", at)) {
        text.replace(at, 10, serverUrl);
    }
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) ADD_FAILURE() << name << ": " << errors;
    return root;
}

void expectStrings(const Json::Value& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        EXPECT_TRUE(!object.isMember(key) || object[key].isString()) << key;
    }
}

// The form text the server makes of an object body: fields in byte order, "$number" replaced.
std::string formBody(const Json::Value& fields, const std::string& extension) {
    std::string form;
    for (const auto& name : fields.getMemberNames()) {
        std::string value = fields[name].asString();
        for (size_t at = value.find("$number"); at != std::string::npos; at = value.find("$number", at)) {
            value.replace(at, 7, extension);
        }
        form += name + "=" + formEncode(value) + "&";
    }
    return form;
}

std::string requestOf(const Json::Value& request, const std::string& body) {
    std::string raw = request["method"].asString() + " " + request["resource"].asString() + " HTTP/1.1\r\n";
    raw += "Host: 127.0.0.1\r\nConnection: close\r\n";
    if (!request["content_type"].asString().empty())
        raw += "Content-Type: " + request["content_type"].asString() + "\r\n";
    return raw + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ExampleDefinitionTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ExampleDefinitionTest, HasTheShapeTheServerReads) {
    Json::Value root = readExample(GetParam(), "127.0.0.1:26535");
    ASSERT_TRUE(root.isObject());
    expectStrings(root, {"port", "protocol"});
    EXPECT_FALSE(root["port"].asString().empty());
    for (const char* key : actionKeys) {
        SCOPED_TRACE(key);
        const Json::Value& request = root[key];
        ASSERT_TRUE(request.isObject());
        expectStrings(request, {"method", "resource", "content_type", "accept", "body"});
        EXPECT_FALSE(request["method"].asString().empty());
        EXPECT_TRUE(request["response_timeout"].isUInt());
        EXPECT_GT(request["response_timeout"].asUInt(), 0u);
        // Below the plug-in's default response time limit of 3 s, so that a Phone_ call gets the
        // server's answer, not a time-out, while the server still waits for the phone.
        EXPECT_LT(request["response_timeout"].asUInt(), 3u);
    }
    EXPECT_NE(root["makeCall"]["resource"].asString().find("$destinationNumber"), std::string::npos);
    std::vector<std::string> serviceReports;
    for (const st_ServiceKey& service : serviceKeys) {
        const Json::Value& request = root[service.key];
        if (request.isNull()) continue;
        SCOPED_TRACE(service.key);
        ASSERT_TRUE(request.isObject());
        EXPECT_FALSE(request["method"].asString().empty());
        for (const std::string& resource : resourcesOf(request))
            EXPECT_TRUE(service.placeholder == nullptr || resource.find(service.placeholder) != std::string::npos)
                << resource;
        // Digits are answered by the phone's HTTP answer; the others wait as the six do.
        if (std::string(service.key) != "generateDigits") {
            EXPECT_LT(request["response_timeout"].asUInt(), 3u);
        }
        serviceReports.insert(serviceReports.end(), service.reports.begin(), service.reports.end());
    }
    const Json::Value& autoConfiguration = root["monitorAutoConfiguration"];
    ASSERT_TRUE(autoConfiguration.isNull() || autoConfiguration.isObject());
    std::string values; // every body text and form-field value, one per line
    for (const auto& name : autoConfiguration.getMemberNames()) {
        const Json::Value& request = autoConfiguration[name];
        expectStrings(request, {"method", "resource", "content_type", "accept"});
        const Json::Value& body = request["body"];
        ASSERT_TRUE(body.isString() || body.isObject()) << name;
        if (body.isString()) values += body.asString() + "\n";
        for (const auto& field : body.isObject() ? body.getMemberNames() : std::vector<std::string>{}) {
            EXPECT_TRUE(body[field].isString()) << field;
            values += body[field].asString() + "\n";
        }
    }
    if (autoConfiguration.empty()) return;
    std::vector<std::string> actions(std::begin(reportedActions), std::end(reportedActions));
    actions.insert(actions.end(), serviceReports.begin(), serviceReports.end());
    for (const std::string& action : actions) {
        std::string url = "http://127.0.0.1:26535/?extension=$number&action=" + action + "&";
        EXPECT_NE(values.find(url), std::string::npos) << action;
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleDefinitionTest,
                         ::testing::Values("phonesim.json", "snom.json", "yealink.json", "grandstream.json",
                                           "fanvil.json"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

TEST(SimulatorDefinition, DrivesTheSimulatorThroughEveryAction) {
    LocalHttpServer receiver;
    PhoneSim sim({"--extension", "201"});
    Json::Value root = readExample("phonesim.json", "127.0.0.1:" + receiver.portText());
    for (const auto& name : root["monitorAutoConfiguration"].getMemberNames()) {
        const Json::Value& request = root["monitorAutoConfiguration"][name];
        std::string body = request["body"].isObject() ? formBody(request["body"], "201") : request["body"].asString();
        ASSERT_EQ(statusOf(exchange(sim.port(), requestOf(request, body))), 200) << name;
    }
    const struct {
        const char* key;
        std::string report;
    } cases[] = {
        {"makeCall", "/?extension=201&action=onCalling&local=201&remote=%2B49555"},
        {"answerCall", "/?extension=201&action=onAnswerCall&local=201&remote=%2B49555"},
        {"holdCall", "/?extension=201&action=onHoldCall&local=201&remote=%2B49555"},
        {"retrieveCall", "/?extension=201&action=onRetrieveCall&local=201&remote=%2B49555"},
        {"transferCall", "/?extension=201&action=onHoldCall&local=201&remote=%2B49555"},
        {"makeCall", "/?extension=201&action=onTransferCall&local=201&remote=%2B49555"},
        {"clearConnection", "/?extension=201&action=onHangUp&local=201&remote=%2B49555"},
    };
    size_t reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Json::Value request = root[c.key];
        std::string resource = request["resource"].asString();
        if (size_t at = resource.find("$destinationNumber"); at != std::string::npos)
            resource.replace(at, 18, "%2B49555");
        request["resource"] = resource;
        EXPECT_EQ(statusOf(exchange(sim.port(), requestOf(request, ""))), 200);
        ASSERT_TRUE(receiver.waitForRequests(++reports, 5s));
        EXPECT_EQ(receiver.requests()[reports - 1].target(), c.report);
    }
    sim.command("ring 555");
    ASSERT_TRUE(receiver.waitForRequests(++reports, 5s));
    EXPECT_EQ(receiver.requests()[reports - 1].target(), "/?extension=201&action=onIncomingCall&local=201&remote=555");
}

} // namespace
} // namespace telvina::test
