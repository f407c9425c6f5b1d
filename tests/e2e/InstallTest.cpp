// The installed layout: `cmake --install` of this build into a temporary prefix, then the
// installed programs run from there, as an operator's service would start them.
#include "ChildProcess.h"
#include "ServerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace telvina::test {
namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the shell command; its exit status, with standard output and error in output.
int run(const std::string& command, std::string& output, const fs::path& outputFile) {
    const int status = std::system((command + " >" + outputFile.string() + " 2>&1").c_str());
    output = slurp(outputFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstalledLayout : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/telvina-install-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        prefix = root / "opt";
        install();
    }
    void TearDown() override { fs::remove_all(root); }

    void install() {
        std::string output;
        ASSERT_EQ(run("\"" TELVINA_CMAKE_COMMAND "\" --install \"" TELVINA_BINARY_DIR "\" --prefix \"" +
                          prefix.string() + "\"",
                      output, root / "install.txt"),
                  0)
            << output;
    }
    std::string runInstalled(const std::string& command, const fs::path& folder) {
        std::string output;
        run("cd \"" + folder.string() + "\" && env -u LD_LIBRARY_PATH " + command, output, root / "run.txt");
        return output;
    }

    fs::path root;
    fs::path prefix;
};

TEST_F(InstalledLayout, HoldsTheServerFolderTheBundleTheToolsAndTheServiceFiles) {
    for (const char* file :
         {"server/TelvinaServer", "server/TelvinaServer.txt", "server/phonesim.json", "server/snom.json",
          "server/yealink.json", "server/TelvinaRights.txt", "share/telvina/examples/TelvinaServer.txt",
          "share/telvina/examples/TelvinaRights.txt", "plugin/TelvinaPlugin.bundle/TelvinaPlugin.so",
          "plugin/TelvinaPlugin.bundle/Resources/Localizable.strings", "bin/fmhost", "bin/telvina-phonesim",
          "service/telvina.service", "service/telvina.TelvinaServer.plist"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    // The configuration carries the provider's password.
    EXPECT_EQ(fs::status(prefix / "server/TelvinaServer.txt").permissions() & fs::perms::others_all, fs::perms::none);

    const std::string server = (prefix / "server/TelvinaServer").string();
    const std::string unit = slurp(prefix / "service/telvina.service");
    EXPECT_NE(unit.find("ExecStart=" + server + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos);
    EXPECT_NE(unit.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Documentation=file://" + (prefix / "share/doc/telvina/README.md").string() + "\n"),
              std::string::npos)
        << unit;
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/doc/telvina/README.md"));
    const std::string job = slurp(prefix / "service/telvina.TelvinaServer.plist");
    EXPECT_NE(job.find("<string>" + server + "</string>"), std::string::npos) << job;
    EXPECT_EQ(job.find("@TELVINA"), std::string::npos);

    // The service user may write only the log folder, which the installed configuration names.
    EXPECT_TRUE(fs::is_directory(prefix / "server/log"));
    EXPECT_NE(unit.find("ReadWritePaths=" + (prefix / "server/log").string() + "\n"), std::string::npos) << unit;
    EXPECT_EQ(slurp(prefix / "server/TelvinaServer.txt").rfind("# ", 0), 0u);
    EXPECT_NE(slurp(prefix / "server/TelvinaServer.txt")
                  .find("\nserverLogFilePath = " + (prefix / "server/log/TelvinaServer.log").string() + "\n"),
              std::string::npos);
}

// systemd's own checks of the installed unit, where systemd is installed.
TEST_F(InstalledLayout, SystemdAcceptsTheUnitAndRatesItsExposureAtMostThree) {
    std::string output;
    if (run("command -v systemd-analyze", output, root / "which.txt") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    const std::string unit = (prefix / "service/telvina.service").string();
    EXPECT_EQ(run("systemd-analyze verify \"" + unit + "\"", output, root / "verify.txt"), 0) << output;
    EXPECT_EQ(output.find("telvina.service:"), std::string::npos) << output;

    ASSERT_EQ(run("systemd-analyze security --offline=yes \"" + unit + "\"", output, root / "security.txt"), 0)
        << output;
    const std::string overall = "Overall exposure level for telvina.service: ";
    const std::size_t at = output.find(overall);
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_LE(std::stod(output.substr(at + overall.size())), 3.0) << output;
}

TEST_F(InstalledLayout, InstalledFmhostLoadsTheInstalledBundle) {
    const std::string output =
        runInstalled("bin/fmhost --plugin plugin/TelvinaPlugin.bundle --list </dev/null", prefix);
    EXPECT_NE(output.find("function 1 Phone_Version"), std::string::npos) << output;
    EXPECT_NE(output.find("step 205 Phone Dial"), std::string::npos) << output;
}

TEST_F(InstalledLayout, InstalledServerStartsOnItsExampleConfiguration) {
    const fs::path folder = prefix / "server";
    std::string config = slurp(folder / "TelvinaServer.txt");
    const std::size_t at = config.find("serverPort = 26535");
    ASSERT_NE(at, std::string::npos);
    const int port = freeTcpPort();
    std::ofstream(folder / "TelvinaServer.txt") << config.replace(at, 18, "serverPort = " + std::to_string(port));

    const auto serverLog = [&folder] {
        std::string log;
        for (const auto& entry : fs::directory_iterator(folder / "log"))
            if (entry.path().filename().string().ends_with("_TelvinaServer.log")) log += slurp(entry.path());
        return log;
    };
    const std::string listening = "Server is set up and waiting for connection";
    std::mutex outputMutex;
    std::string output; // guarded by outputMutex
    {
        // Runs until its log says it listens (however long a loaded machine takes), then is killed;
        // leaving the block joins the reader, so all its output is in.
        ChildProcess installed({"/bin/sh", "-c",
                                "cd \"" + root.string() + "\" && exec env -u LD_LIBRARY_PATH \"" +
                                    (folder / "TelvinaServer").string() + "\" 2>&1"},
                               [&](const std::string& line) {
                                   std::lock_guard hold(outputMutex);
                                   output += line + "\n";
                               });
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (serverLog().find(listening) == std::string::npos && std::chrono::steady_clock::now() < deadline &&
               installed.waitExit(50ms) == -1) {
        }
        installed.finish(0ms);
    }
    const std::string log = serverLog();
    EXPECT_NE(log.find(listening), std::string::npos) << log;
    EXPECT_NE(log.find("Setting phone: 201"), std::string::npos) << log;
    std::lock_guard hold(outputMutex);
    for (const char* trouble : {"does not exist", "Sanitizer", "runtime error"})
        EXPECT_EQ(output.find(trouble), std::string::npos) << output;
}

TEST_F(InstalledLayout, InstallingAgainKeepsTheOperatorsConfiguration) {
    const std::string edited = "# edited by the operator\nserverPort = 4711\n";
    std::ofstream(prefix / "server/TelvinaServer.txt") << edited;
    std::ofstream(prefix / "server/phonesim.json") << "{}";
    install();
    EXPECT_EQ(slurp(prefix / "server/TelvinaServer.txt"), edited);
    EXPECT_EQ(slurp(prefix / "server/phonesim.json"), "{}");
    EXPECT_EQ(slurp(prefix / "share/telvina/examples/TelvinaServer.txt"),
              slurp(TELVINA_SOURCE_DIR "/examples/TelvinaServer.txt"));
}

} // namespace
} // namespace telvina::test
