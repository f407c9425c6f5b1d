// STLI clients that are not ours against the real server: DeviceInformation lines by server option
// and by hello, and the flows of an Objective-C style and a PHP style client with the desk-phone
// simulator as the phone.
#include "OtherStliClients.h"
#include "PhoneSim.h"
#include "ServerFixture.h"
#include "ServerReplies.h"
#include "TcpClient.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using namespace telvina::test;

namespace {

constexpr auto replyWait = 10s;
const std::string unknownReply = "error_ind ERROR UnknownCommand";

std::string configWith(int port, const std::string& options, const std::string& phones) {
    return "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" + std::to_string(freeTcpPort()) +
           "\nproviderProtocol=HTTP\nproviderUsername=user\nserverIpAddress=127.0.0.1\nserverPort=" +
           std::to_string(port) + "\n" + options + phones;
}

class ServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(server.running()) << server.errorOutput();
        server.stop();
        for (const char* report : {"runtime error", "Sanitizer"})
            EXPECT_EQ(server.errorOutput().find(report), std::string::npos) << server.errorOutput();
    }
    void start(const std::string& options, const std::string& phones) {
        server.writeConfig(configWith(port, options, phones));
        ASSERT_TRUE(server.start(port)) << server.output() << server.errorOutput();
    }
    // A phone's report, sent from this machine as a phone would send it. The server has written
    // the event to every monitoring client when the phone gets its answer.
    void notify(const std::string& action, const std::string& extension = "201") {
        TcpClient phone;
        ASSERT_TRUE(phone.connect(port));
        ASSERT_TRUE(phone.send("GET /?extension=" + extension + "&action=" + action + "&local=" + extension +
                               "&remote=555 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(phone.readUntilClosed(replyWait), httpOkReply);
    }

    ServerFixture server;
    const int port = freeTcpPort();
};

// Phones that need no set-up when monitored; the names of their definition files give their kinds
// (a phone entry's fields are split at blanks, so a tab is the blank a file name can hold).
const std::string quietPhone = R"({"port": "1", "protocol": "HTTP"})";
const std::string quietPhones = "phone 201@127.0.0.1 desk.json\nphone 202@127.0.0.1 models/Desk\t(v2).JSON\n";

struct st_HelloCase {
    const char* name;
    const char* options;     // lines of the configuration file
    const char* hello;       // empty: the client sends none
    std::string reply;       // the hello's reply
    bool lines;              // the client gets DeviceInformation lines
};

void PrintTo(const st_HelloCase& c, std::ostream* out) { *out << c.name; }

class DeviceInformationTest : public ServerTest {
protected:
    void startWith(const std::string& options) {
        server.writeFile("desk.json", quietPhone);
        server.writeFile("models/Desk\t(v2).JSON", quietPhone);
        start(options, quietPhones);
    }
    // A client that monitors extension after its hello (none when hello is empty).
    std::unique_ptr<TcpClient> monitoring(const std::string& hello, const std::string& extension = "201") {
        auto client = std::make_unique<TcpClient>();
        EXPECT_TRUE(client->connect(port));
        if (!hello.empty()) {
            EXPECT_TRUE(client->send(hello + "\r\n"));
            helloAnswer = client->readLine(replyWait).value_or("(none)");
        }
        EXPECT_TRUE(client->send("MonitorStart " + extension + "\r\n"));
        EXPECT_EQ(client->readLine(replyWait), "error_ind SUCCESS MonitorStart\r\n") << hello;
        return client;
    }
    // Everything the client got since its monitor start, up to and with the reply to BYE.
    static std::string restUntilBye(TcpClient& client) {
        EXPECT_TRUE(client.send("BYE\r\n"));
        return client.readUntilClosed(replyWait);
    }

    std::string helloAnswer;
};

class HelloModeTest : public DeviceInformationTest, public ::testing::WithParamInterface<st_HelloCase> {};

const std::string offReply = "error_ind SUCCESS STLI;Version=1;DeviceInformation=Off\r\n";
const std::string standardOption = "serverDeviceInformation=Standard\n";

// One server per row; its client monitors 201 and gets one incoming call.
TEST_P(HelloModeTest, TheServerOptionDecidesUnlessTheHelloSays) {
    const st_HelloCase& c = GetParam();
    startWith(c.options);
    std::unique_ptr<TcpClient> client = monitoring(c.hello);
    notify("onIncomingCall");
    const std::string delivered = "Delivered 201 newCall 201 555 201 \"\"\r\n";
    const std::string information = c.lines ? "DeviceInformation 201 1 (desk)\r\n" : "";
    EXPECT_EQ(restUntilBye(*client), delivered + information + "error_ind SUCCESS BYE\r\n");
    if (*c.hello != '\0') {
        EXPECT_EQ(helloAnswer, c.reply);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HelloModeTest,
    ::testing::Values(
        st_HelloCase{"noOptionPlainHello", "", "STLI;Version=2", helloReply, false},
        st_HelloCase{"noOptionNoHello", "", "", "", false},
        st_HelloCase{"noOptionHelloAsksStandard", "", "STLI;Version=2;DeviceInformation=Standard", helloReply, true},
        st_HelloCase{"noOptionHelloAsksExtended", "", "STLI;DeviceInformation=Extended", helloReply, true},
        st_HelloCase{"offHelloAsksInItsOwnSpelling", "serverDeviceInformation=Off\n",
                     "STLI;Version=2; deviceinformation = standard", helloReply, true},
        st_HelloCase{"standardPlainHello", standardOption.c_str(), "STLI;Version=2", helloReply, true},
        st_HelloCase{"standardNoHello", standardOption.c_str(), "", "", true},
        st_HelloCase{"standardHelloAsksOff", standardOption.c_str(), "STLI;Version=2;DeviceInformation=Off", offReply,
                     false},
        st_HelloCase{"standardHelloWithAnUnknownMode", standardOption.c_str(),
                     "STLI;Version=2;DeviceInformation=Full", helloReply, true},
        st_HelloCase{"standardLastFieldCounts", standardOption.c_str(),
                     "STLI;DeviceInformation=Off;DeviceInformation=Standard", helloReply, true},
        st_HelloCase{"unknownOptionValueIsOff", "serverDeviceInformation=On\n", "STLI", helloReply, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceInformationTest, UnknownOptionValueIsReportedOnStart) {
    startWith("serverDeviceInformation=On\n");
    EXPECT_TRUE(server.waitForOutput("Option serverDeviceInformation is neither Off nor Standard, using Off", replyWait))
        << server.output();
}

// Only the four events that take one get a DeviceInformation line, and the number counts every
// event line of the device, whichever client saw it and whether any client monitored it.
TEST_F(DeviceInformationTest, EveryEventLineOfTheDeviceIsCountedAndFourKindsTakeALine) {
    startWith(standardOption);
    notify("onIncomingCall");   // number 1, nobody monitors 201 yet
    std::unique_ptr<TcpClient> lines = monitoring("STLI");
    std::unique_ptr<TcpClient> plain = monitoring("STLI;DeviceInformation=Off");
    std::unique_ptr<TcpClient> other = monitoring("STLI", "202");
    for (const char* action : {"onAnswerCall", "onHoldCall", "onRetrieveCall", "onHangUp", "onCalling", "Initiated",
                               "Originated", "onMissedCall"})
        notify(action);
    notify("onIncomingCall", "202");
    const std::string events = "Established 201 newCall 201 555 201 \"\"\r\n"
                               "Held 201 noCause 201\r\n"
                               "Retrieved 201 noCause 201\r\n"
                               "ConnectionCleared 201 normalClearing 201 {}\r\n"
                               "Delivered 201 newCall 555 201 555 \"\"\r\n"
                               "Initiated 201 rawEvent 201 555 201 \"\"\r\n"
                               "Originated 201 rawEvent 201 555 201 \"\"\r\n"
                               "onMissedCall 201 rawEvent 201 555 201 \"\"\r\n";
    EXPECT_EQ(restUntilBye(*plain), events + "error_ind SUCCESS BYE\r\n");
    EXPECT_EQ(restUntilBye(*lines), "Established 201 newCall 201 555 201 \"\"\r\n"
                                    "Held 201 noCause 201\r\n"
                                    "Retrieved 201 noCause 201\r\n"
                                    "ConnectionCleared 201 normalClearing 201 {}\r\n"
                                    "DeviceInformation 201 5 (desk)\r\n"
                                    "Delivered 201 newCall 555 201 555 \"\"\r\n"
                                    "DeviceInformation 201 6 (desk)\r\n"
                                    "Initiated 201 rawEvent 201 555 201 \"\"\r\n"
                                    "DeviceInformation 201 7 (desk)\r\n"
                                    "Originated 201 rawEvent 201 555 201 \"\"\r\n"
                                    "DeviceInformation 201 8 (desk)\r\n"
                                    "onMissedCall 201 rawEvent 201 555 201 \"\"\r\n"
                                    "error_ind SUCCESS BYE\r\n");
    // The kind is the file name without folder and ".json", the tab and parentheses made '_'.
    EXPECT_EQ(restUntilBye(*other), "Delivered 202 newCall 202 555 202 \"\"\r\n"
                                    "DeviceInformation 202 1 (Desk__v2_)\r\n"
                                    "error_ind SUCCESS BYE\r\n");
}

// Phones report at once from many connections: every event reaches the client with its own
// DeviceInformation line right after it, and no number is given twice.
TEST_F(DeviceInformationTest, ConcurrentEventsKeepTheirLinesTogether) {
    startWith(standardOption);
    std::unique_ptr<TcpClient> client = monitoring("STLI");
    constexpr int phones = 4, reportsEach = 25;
    std::vector<std::thread> senders;
    for (int i = 0; i < phones; ++i)
        senders.emplace_back([this] {
            for (int j = 0; j < reportsEach; ++j) notify(j % 2 == 0 ? "onIncomingCall" : "onHangUp");
        });
    for (std::thread& sender : senders) sender.join();
    std::set<int> numbers;
    const std::string before = "DeviceInformation 201 ", after = " (desk)\r\n";
    for (int i = 0; i < phones * reportsEach; ++i) {
        const std::optional<std::string> event = client->readLine(replyWait);
        ASSERT_TRUE(event && (event->starts_with("Delivered 201 ") || event->starts_with("ConnectionCleared 201 ")))
            << event.value_or("(none)");
        const std::string next = client->readLine(replyWait).value_or("(none)");
        ASSERT_TRUE(next.starts_with(before) && next.ends_with(after)) << next;
        numbers.insert(std::stoi(next.substr(before.size())));
    }
    EXPECT_EQ(numbers.size(), static_cast<size_t>(phones * reportsEach));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), phones * reportsEach);
}

}  // namespace
