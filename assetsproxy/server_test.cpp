// The service host in-process: lifecycle, start-up failures, and what
// monitoring receives from them.

#include "assetsproxy/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/monitoring/testing/envelope_receiver.hpp"

namespace assetsproxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test its own directory and a config that listens on loopback with Sentry off. The
// directory name joins the process id and the test name, so test processes running side by side do
// not share files. Tests change cfg_ before they call NewServer.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("assetsproxy-server-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory of the same name once process ids
    // repeat; its files must not leak into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_ = config::New();
    cfg_.Service.WorkingDirectory = dir_.string();
    // Port 0 lets the kernel choose a free port, so no fixed port can clash; the tests read the
    // real one back from the server.
    cfg_.Service.Listen = "127.0.0.1:0";
    cfg_.HealthCheck.AssetURL = "";
    cfg_.Monitoring.Sentry.Enabled = false;
    cfg_.Monitoring.Sentry.DSN = "";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  config::Config cfg_;
};

TEST_F(ServerTest, LifecycleBeforeDuringAndAfterRun) {
  auto server = NewServer(cfg_);
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = *server;
  EXPECT_EQ(srv->ServerURL(), "");
  EXPECT_FALSE(srv->Done()->WaitFor(10ms)) << "Done never fires before Run";
  EXPECT_FALSE(srv->IsRunning());

  std::optional<core::Status> runResult;
  // Run blocks while it serves, so it needs a thread of its own. The thread writes runResult, and
  // the test reads it only after the join, which orders the two accesses without a lock.
  std::thread runner([&] { runResult = srv->Run(core::Context::Background()); });
  ASSERT_TRUE(srv->Ready(core::Context::Background())) << "plain /_healthcheck without an asset";
  EXPECT_TRUE(srv->IsRunning());
  EXPECT_TRUE(srv->ServerURL().starts_with("http://127.0.0.1:")) << srv->ServerURL();
  EXPECT_EQ("http://" + srv->ServerAddr(), srv->ServerURL());

  // This call is made on the test's own thread: it has to come back with an error at once, as a
  // Run that served here would hang the test.
  auto second = srv->Run(core::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "server is already running");
  EXPECT_TRUE(srv->IsRunning()) << "the first Run keeps serving";

  ASSERT_TRUE(srv->Stop());
  runner.join();
  ASSERT_TRUE(runResult.has_value());
  EXPECT_TRUE(*runResult) << "a closed server is no failure";
  EXPECT_FALSE(srv->IsRunning());
  // Done and IsRunning are separate signals: by now IsRunning has gone back to false, while Done
  // must still be unfired.
  EXPECT_FALSE(srv->Done()->Done()) << "ending the serving does not fire Done";
}

TEST_F(ServerTest, ReadyStopsWhenTheRunContextEnds) {
  cfg_.HealthCheck.AssetURL = "http://127.0.0.1:1/never.png";  // every probe fails
  auto server = NewServer(cfg_);
  ASSERT_TRUE(server);
  auto runCtx = core::Context::WithCancel(core::Context::Background());
  std::thread runner([&] { (void)(*server)->Run(runCtx); });
  while ((*server)->ServerURL().empty()) std::this_thread::sleep_for(5ms);
  // Ready blocks the test's thread, so the cancel has to come from another one. The 300 ms give
  // Ready time to be in the middle of its probing.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    runCtx->Cancel();
  });
  // Ready's own context is the background one, which nobody cancels, so an early end can only come
  // from the context given to Run.
  auto ready = (*server)->Ready(core::Context::Background());
  canceller.join();
  ASSERT_FALSE(ready);
  // The text says 10s although the cancel comes about 300 ms in; "service is stopped" is the part
  // that ties the failure to the run context.
  EXPECT_EQ(ready.error().Message(),
            "health check failed after 10s, last error was: service is stopped");
  ASSERT_TRUE((*server)->Stop());
  runner.join();
}

TEST_F(ServerTest, UnusableWorkingDirectoryFailsNewServer) {
  // A regular file stands where the directory should be. Unlike missing permissions, this makes
  // the creation fail for root too.
  fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  cfg_.Service.WorkingDirectory = file.string();
  auto server = NewServer(cfg_);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().Message().find("failed to create directory"), std::string::npos)
      << server.error().Message();
}

TEST_F(ServerTest, BindFailureReachesMonitoringBeforeRunReturns) {
  monitoring::testing::EnvelopeReceiver receiver;
  cfg_.Monitoring.Sentry.Enabled = true;
  cfg_.Monitoring.Sentry.DSN = receiver.Dsn("0123456789abcdef0123456789abcdef");

  boost::asio::io_context io;
  // Constructing the acceptor with an endpoint opens, binds and listens, so the port stays taken
  // as long as this object lives. The kernel picks the number, and the server is then told to
  // listen on exactly that one.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  cfg_.Service.Listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  auto server = NewServer(cfg_);
  ASSERT_TRUE(server);
  // No thread is needed here: with the port taken, Run returns by itself.
  auto run = (*server)->Run(core::Context::Background());
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().Message().find("bind: Address already in use"), std::string::npos);

  // The guard flushed: the report is there as soon as Run has returned.
  auto got = receiver.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].parseError, "");
  const auto& event = got[0].Event();
  EXPECT_EQ(event.at("event_id"), got[0].header.at("event_id"));
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("release").as_string(), config::VERSION);
  EXPECT_EQ(event.at("environment").as_string(), "release");
  EXPECT_EQ(event.at("dist").as_string(), "desktop");
  const auto& appConfig = event.at("contexts").at("app.config").as_object();
  EXPECT_EQ(appConfig.at("service.listen").as_string(), cfg_.Service.Listen);
  EXPECT_EQ(appConfig.at("service.workingDirectory").as_string(), cfg_.Service.WorkingDirectory);
  EXPECT_EQ(appConfig.at("ssl.enabled").as_bool(), false);
  const auto& values = event.at("exception").at("values").as_array();
  // Two values at least, so that the loop below compares one pair or more. The outermost error is
  // the last value, hence back().
  ASSERT_GE(values.size(), 2u);
  std::string outer(values.back().at("value").as_string());
  EXPECT_TRUE(outer.starts_with("can not start assets proxy service: listen tcp ")) << outer;
  // The cause chain, root cause first: each value ends with the one before it.
  for (std::size_t i = 1; i < values.size(); ++i) {
    std::string inner(values[i - 1].at("value").as_string());
    EXPECT_TRUE(std::string(values[i].at("value").as_string()).ends_with(inner)) << i;
  }
}

TEST_F(ServerTest, WithoutMonitoringNothingWaits) {
  monitoring::testing::EnvelopeReceiver silent(monitoring::testing::EnvelopeReceiver::Mode::kSilent);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  cfg_.Service.Listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto server = NewServer(cfg_);
  ASSERT_TRUE(server);
  // The steady clock is not moved by changes to the system time, so the 4 s limit measures only
  // how long Run took to fail.
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE((*server)->Run(core::Context::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(silent.Received().empty());
}

}  // namespace
}  // namespace assetsproxy
