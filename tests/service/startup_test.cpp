// Start-up, the fatal paths and readiness of the real binary.

#include <fstream>
#include <thread>

#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

using namespace std::chrono_literals;

// Launches the real proxy binary with chosen command-line flags and checks it from outside: its
// stdout and stderr, its exit status and its HTTP answers. Runs that should serve go through
// startProxy and are then queried at the URL they report. Runs that should fail at start-up call
// ProxyProcess::Start directly, so that the test can wait for the exit and read the message. The
// inherited origin_ stands behind the proxy, and tests use it to count asset requests or to change
// the answer before launch.
class StartupTest : public SandboxTest {};

TEST_F(StartupTest, DefaultsServeTlsOnLoopbackWithTheBuiltInPair) {
  auto proxy = startProxy({});
  ASSERT_TRUE(proxy);
  // The whole of stdout is compared, newline included, so any additional output there breaks this
  // test.
  EXPECT_EQ(proxy->Stdout(), "Quillmere assets proxy listening at https://localhost:41214\n");
  auto ping = e2e::Get("https://localhost:41214/_ping");
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, ".");
}

TEST_F(StartupTest, ReadinessFetchesTheTestAssetAndKeepsServing) {
  auto proxy = startProxy({});
  ASSERT_TRUE(proxy);
  // Ready succeeds only through the cache: the origin sees the test asset.
  for (int i = 0; i < 200; ++i) {
    // Polls up to 200 times with 50 ms sleeps, so about 10 s in all. A count that can't be read is
    // treated like zero and tried again.
    auto n = origin_.Requests("/healthcheck.png");
    if (n && *n > 0) break;
    std::this_thread::sleep_for(50ms);
  }
  // An unreadable count becomes 0 and fails here, as does a second fetch of the asset.
  EXPECT_EQ(origin_.Requests("/healthcheck.png").value_or(0), 1);
  // Well past the probe's 10 s deadline the process still serves.
  EXPECT_FALSE(proxy->WaitExit(12s).has_value()) << proxy->Stderr();
  EXPECT_EQ(e2e::Get(proxy->Url() + "/_healthcheck")->status, 200);
}

TEST_F(StartupTest, PlainModeReportsTheListenerAddress) {
  auto proxy = startProxy({"-s=false", "-l", "127.0.0.1:0"});
  ASSERT_TRUE(proxy);
  std::string url = proxy->Url();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  // Port 0 asks the system for a free port, so the reported URL must carry the port actually
  // bound, not the one passed in.
  EXPECT_NE(url, "http://127.0.0.1:0");
  EXPECT_EQ(e2e::Get(url + "/_ping")->body, ".");
}

TEST_F(StartupTest, PortZeroInTlsModeGivesTheChosenPort) {
  auto proxy = startProxy({"-l", "127.0.0.1:0"});
  ASSERT_TRUE(proxy);
  std::string url = proxy->Url();
  // In TLS mode the URL names localhost even though the flag gave 127.0.0.1.
  EXPECT_TRUE(url.starts_with("https://localhost:")) << url;
  EXPECT_EQ(e2e::Get(url + "/_ping")->status, 200);
}

// One failing or exiting command line. The name becomes the test's suffix, so it must be unique
// and use only characters that GoogleTest accepts; stderrHas is matched as a substring.
struct FatalCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string stderrHas;
};

class FatalTest : public SandboxTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalTest, EndsWithItsLineAndStatus) {
  const auto& c = GetParam();
  // No listener is announced in these runs, so Start must not wait for that line.
  auto proxy = e2e::ProxyProcess::Start({.args = c.args, .waitForStartLine = false});
  ASSERT_TRUE(proxy) << proxy.error().Message();
  auto status = (*proxy)->WaitExit(60s);
  ASSERT_TRUE(status) << "still running; stderr: " << (*proxy)->Stderr();
  EXPECT_EQ(status->code, c.exitCode) << (*proxy)->Stderr();
  EXPECT_NE((*proxy)->Stderr().find(c.stderrHas), std::string::npos) << (*proxy)->Stderr();
  // This holds for the Help case too: usage text goes to stderr even with status 0.
  EXPECT_EQ((*proxy)->Stdout(), "") << "no listener may have been announced";
}

// Command-line mistakes exit with 2, help with 0, and failures after the flags are accepted with
// 1. Expected texts ending in a colon and space leave the detailed cause unchecked.
INSTANTIATE_TEST_SUITE_P(
    Paths, FatalTest,
    ::testing::Values(
        FatalCase{"MissingCertFile", {"-c", "/no/such/cert.pem"}, 1,
                  "failed to load SSL cert file (/no/such/cert.pem) from disk: "},
        FatalCase{"MissingKeyFile", {"-k", "/no/such/key.pem"}, 1,
                  "failed to load SSL key file (/no/such/key.pem) from dist: "},
        FatalCase{"UnknownSwitch", {"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
        FatalCase{"MissingValue", {"-l"}, 2, "flag needs an argument: -l"},
        FatalCase{"Help", {"-help"}, 0, "  -w string\n    \twork directory (default \"./\")"},
        FatalCase{"BadListenAddress", {"-l", "127.0.0.1"}, 1, "Run: listen tcp 127.0.0.1: "},
        FatalCase{"UnusableCertificate", {"-c", "/etc/hostname"}, 1, "Run: tls: "},
        FatalCase{"CacheDirectoryNotCreatable", {"-w", "/proc/1/forbidden"}, 1, "NewServer: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, TakenAddressIsFatalAndLogsTheAddress) {
  // A fixed port is needed for the clash, since port 0 would give each process its own. The first
  // proxy must stay alive until the second has exited.
  auto first = startProxy({"-s=false", "-l", "127.0.0.1:41299"});
  ASSERT_TRUE(first);
  auto second = e2e::ProxyProcess::Start({.args = {"-s=false", "-l", "127.0.0.1:41299"},
                                          .waitForStartLine = false});
  ASSERT_TRUE(second);
  auto status = (*second)->WaitExit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  std::string err = (*second)->Stderr();
  EXPECT_NE(err.find("unable to bind to address"), std::string::npos) << err;
  EXPECT_NE(err.find("addr=127.0.0.1:41299"), std::string::npos) << err;
  EXPECT_NE(err.find("Run: listen tcp 127.0.0.1:41299: bind: Address already in use"),
            std::string::npos)
      << err;
}

TEST_F(StartupTest, ReadyGivesUpAfterTenSecondsWithoutTheTestAsset) {
  // The 404 has to be in place before the launch, or a probe could succeed first.
  ASSERT_TRUE(origin_.Route("/healthcheck.png", {{"status", 404}}));
  // Timing starts before the launch, so start-up time counts too: 0.3 s of start-up plus 10 s of
  // probing gives 10.3 s, which meets the lower bound.
  auto started = std::chrono::steady_clock::now();
  auto proxy = startProxy({"-s=false", "-l", "127.0.0.1:0"});
  ASSERT_TRUE(proxy);
  auto status = proxy->WaitExit(60s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_GE(took, 10s);
  EXPECT_NE(proxy->Stderr().find(
                "Ready: health check failed after 10s, last error was: timed-out"),
            std::string::npos)
      << proxy->Stderr();
  // Each failed probe is logged at error level with its status.
  EXPECT_NE(proxy->Stderr().find("got unexpected status code"), std::string::npos);
}

}  // namespace
}  // namespace service_test
