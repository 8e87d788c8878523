/*
 * Runs steps that throw, fail or succeed under a RunGuard and checks both the returned status and
 * the reports that arrive. An enabled guard flushes before Run returns, so tests can look at the
 * receiver right afterwards.
 */
#include "lib/monitoring/run_guard.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/monitoring/testing/envelope_receiver.hpp"

namespace monitoring {
namespace {

using namespace std::chrono_literals;
using testing::EnvelopeReceiver;

constexpr std::string_view kGuardKey = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

class RunGuardTest : public ::testing::Test {
 protected:
  // The start lies 90 minutes back, which gives a known life span without waiting. The flush limit
  // is well above the default 5 seconds, to leave room for a slow machine.
  RunGuard guard(bool enabled, Monitor monitor) {
    return RunGuard{.enabled = enabled,
                    .monitor = std::move(monitor),
                    .startTime = std::chrono::steady_clock::now() - 90min,
                    .flushLimit = 30s};
  }
  // Log lines are discarded here. As the receiver belongs to the fixture, it outlives the monitors
  // a test creates.
  Monitor start() {
    auto monitor = Init({.dsn = receiver_.Dsn(kGuardKey),
                         .release = "v1.2.1",
                         .dist = "desktop",
                         .environment = "release",
                         .log = [](std::string_view) {}});
    EXPECT_TRUE(monitor);
    return monitor ? *monitor : Monitor();
  }

  EnvelopeReceiver receiver_;
};

// Being noreturn, it lets lambdas declared to return core::Status end without a return statement.
[[noreturn]] void failDeepInside() { throw std::runtime_error("listener vanished"); }

TEST_F(RunGuardTest, FaultIsStoppedAndReportedWithRuntimeTypeAndFrames) {
  Monitor monitor = start();
  // Set through the test's own copy; the guard's copy shares the scope, so its report carries this
  // context too.
  monitor.SetContext("app.config", {{"ssl.enabled", true}});
  core::Status result = guard(true, monitor).Run([]() -> core::Status { failDeepInside(); });
  EXPECT_TRUE(result) << "a stopped fault ends Run without an error";

  // The guard flushed before it returned: the report is already there.
  auto got = receiver_.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].parseError, "");
  const auto& event = got[0].Event();
  EXPECT_EQ(event.at("event_id"), got[0].header.at("event_id"));
  EXPECT_EQ(event.at("level"), "fatal");
  EXPECT_EQ(event.at("dist"), "desktop");
  EXPECT_EQ(event.at("environment"), "release");
  EXPECT_EQ(event.at("release"), "v1.2.1");
  EXPECT_EQ(event.at("contexts").at("app.config").at("ssl.enabled"), true);
  std::string lifeSpan(event.at("contexts").at("app.runtime").at("lifeSpan").as_string());
  // Only the start is compared, because the seconds depend on how long the test has run: 90
  // minutes and a little give "1h30m0.…s".
  EXPECT_TRUE(lifeSpan.starts_with("1h30m")) << lifeSpan;

  const auto& values = event.at("exception").at("values").as_array();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].at("type"), "std::runtime_error");
  EXPECT_EQ(values[0].at("value"), "listener vanished");
  // False even though the guard stopped the exception: CaptureFault marks each fault as unhandled.
  EXPECT_EQ(values[0].at("mechanism").at("handled"), false);
  const auto& frames = values[0].at("stacktrace").at("frames").as_array();
  ASSERT_FALSE(frames.empty());
  // One named frame is enough, since functions without an exported symbol, such as those in this
  // anonymous namespace, may have no name.
  bool named = false;
  for (const auto& frame : frames) {
    EXPECT_TRUE(frame.at("instruction_addr").as_string().starts_with("0x"));
    named = named || frame.as_object().contains("function");
  }
  EXPECT_TRUE(named) << "exported functions of the stack are named";
}

TEST_F(RunGuardTest, ErrorsPassThroughAfterTheFlush) {
  Monitor monitor = start();
  core::Error bindFailure("listen tcp :1: bind: permission denied");
  // The steps report the error themselves. The guard reports only what is thrown, so exactly one
  // envelope is expected.
  core::Status result = guard(true, monitor).Run([&]() -> core::Status {
    monitor.CaptureError(core::wrap("can not start assets proxy service: ", bindFailure));
    return std::unexpected(bindFailure);
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(bindFailure));
  // Delivered before Run returned, with no waiting on our side.
  EXPECT_EQ(receiver_.Received().size(), 1u);
}

TEST_F(RunGuardTest, ThrownValuesOfAnyKindAreStopped) {
  Monitor monitor = start();
  // An int has no what() and no std::exception base, so this shows that the guard's catch-all is
  // what stops it.
  EXPECT_TRUE(guard(true, monitor).Run([]() -> core::Status { throw 42; }));
  EXPECT_TRUE(
      guard(true, monitor).Run([]() -> core::Status { throw core::Error("thrown error"); }));
  auto got = receiver_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& envelope : got) EXPECT_EQ(envelope.parseError, "");
  // The order is certain: the first Run flushes its report before the second one starts.
  EXPECT_EQ(got[0].Event().at("exception").at("values").at(0).at("type"), "int");
  EXPECT_EQ(got[1].Event().at("exception").at("values").at(0).at("value"), "thrown error");
}

// The flush returns at once without a client, so the 30-second limit costs no time.
TEST_F(RunGuardTest, EnabledWithoutAWorkingClientStillStopsFaults) {
  // Initialisation failed: monitoring is switched on but the client is inactive.
  EXPECT_TRUE(guard(true, Monitor()).Run([]() -> core::Status { failDeepInside(); }));
}

TEST_F(RunGuardTest, DisabledGuardLetsFaultsPassAndSendsNothing) {
  Monitor monitor = start();
  // The monitor is active, so it is the switch alone that keeps the fault from being reported.
  EXPECT_THROW(guard(false, monitor).Run([]() -> core::Status { failDeepInside(); }),
               std::runtime_error);
  core::Status ok = guard(false, monitor).Run([]() -> core::Status { return {}; });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(receiver_.Received().empty());
}

}  // namespace
}  // namespace monitoring
