// The transfer of a call with the shipped simulator definition (examples/phonesim.json), the
// desk-phone simulator and the real server, in both orders a client may use: hold, a consultation
// call to the target and TransferCall; or TransferCall first and then the target dialled.
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace telvina {

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto lineWait = 5s;

class TransferFlow : public ::testing::Test {
protected:
    void SetUp() override {
        port = freeTcpPort();
        server.writeFile("phonesim.json", exampleDefinition(sim.portText(), 2)); // the shipped limits
        server.writeConfig(
            "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
            "\nproviderProtocol=HTTP\nserverIpAddress=127.0.0.1\n"
            "serverPort=" +
            std::to_string(port) + "\nphone 302@127.0.0.1 phonesim.json\n");
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
        ASSERT_TRUE(client.connect(port));
        ASSERT_EQ(request("MonitorStart 302"), lines({"error_ind SUCCESS MonitorStart"}));
        sim.command("ring 555");
        ASSERT_EQ(next(1), lines({"Delivered 302 newCall 302 555 302 \"\""}));
        ASSERT_EQ(request("AnswerCall 302", 2),
                  lines({"Established 302 newCall 302 555 302 \"\"", "error_ind SUCCESS AnswerCall"}));
    }
    void TearDown() override {
        EXPECT_TRUE(server.running());
        server.stop();
        for (const char* report : {"runtime error", "Sanitizer"})
            EXPECT_EQ(server.errorOutput().find(report), std::string::npos) << server.errorOutput();
    }

    static std::vector<std::string> lines(std::vector<std::string> texts) {
        for (std::string& text : texts) text += "\r\n";
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    // The next count lines, sorted: an event and a reply may come either way round.
    std::vector<std::string> next(size_t count) {
        std::vector<std::string> got;
        while (got.size() < count) got.push_back(client.readLine(lineWait).value_or("(none)"));
        std::sort(got.begin(), got.end());
        return got;
    }
    std::vector<std::string> request(const std::string& line, size_t count = 1) {
        if (!client.send(line + "\r\n")) return {"(send failed)"};
        return next(count);
    }

    PhoneSim sim{{"--extension", "302"}};
    ServerFixture server;
    TcpClient client;
    int port = 0;
};

TEST_F(TransferFlow, HoldThenConsultationCallThenTransfer) {
    EXPECT_EQ(request("HoldCall 302", 2), lines({"Held 302 noCause 302", "error_ind SUCCESS HoldCall"}));
    EXPECT_EQ(request("MakeCall 302 303", 2),
              lines({"Delivered 302 newCall 303 302 303 \"\"", "error_ind SUCCESS MakeCall"}));
    EXPECT_EQ(request("TransferCall 302", 3), lines({"Held 302 noCause 302", "error_ind SUCCESS TransferCall",
                                                     "Transferred 302 noCause 302 555 {555, 303}"}));
    EXPECT_TRUE(sim.waitForLine("request GET /api/transfer"));
}

TEST_F(TransferFlow, TransferFirstThenTheTargetDialled) {
    EXPECT_EQ(request("TransferCall 302", 2), lines({"Held 302 noCause 302", "error_ind SUCCESS TransferCall"}));
    EXPECT_EQ(request("MakeCall 302 303", 2),
              lines({"Transferred 302 noCause 302 555 {555, 303}", "error_ind SUCCESS MakeCall"}));
}

} // namespace

} // namespace telvina
