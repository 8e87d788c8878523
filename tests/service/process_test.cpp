// The process as the operating system sees it: signals, a standard error
// nobody reads, two instances on one work directory, and the names it
// answers to on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "lib/core/read_file.hpp"
#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public SandboxTest {};

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Connects to 127.0.0.1:port and closes at once; false when nobody accepts.
bool connectAndClose(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

std::string proxied(const std::string& proxyUrl, const std::string& path) {
  return proxyUrl + "/_proxy/" + e2e::OriginUrl() + path;
}

TEST_F(ProcessTest, AStandardErrorNobodyReadsDoesNotEndTheProcess) {
  auto proxy = e2e::ProxyProcess::Start({.args = {"-l", "127.0.0.1:0"}, .brokenStderr = true});
  ASSERT_TRUE(proxy) << proxy.error().Message();
  const std::string url = (*proxy)->Url();
  // A connection that never says hello: the TLS handshake error line.
  ASSERT_TRUE(connectAndClose(portOf(url)));
  // A host nobody can resolve: the upstream client's retry lines.
  auto unresolvable = e2e::Get(url + "/_proxy/https://nowhere.quillmere.example/a.png");
  ASSERT_TRUE(unresolvable) << unresolvable.error().Message();
  EXPECT_EQ(unresolvable->status, 500);

  auto ping = e2e::Get(url + "/_ping");
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->status, 200);
  auto ended = (*proxy)->WaitExit(0ms);
  EXPECT_FALSE(ended) << "ended with status " << ended->code << ", signal " << ended->signal;
}

struct StopSignal {
  const char* name;
  int signal;
};

class IdleStopTest : public ProcessTest, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(IdleStopTest, AnIdleProcessStopsWithStatusZero) {
  auto proxy = startProxy({"-s=false", "-l", "127.0.0.1:0"});
  ASSERT_TRUE(proxy);
  ASSERT_EQ(::kill(proxy->Pid(), GetParam().signal), 0);
  auto status = proxy->WaitExit(30s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(status->code, 0) << proxy->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Signals, IdleStopTest,
                         ::testing::Values(StopSignal{"SIGTERM", SIGTERM}, StopSignal{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A proxy request whose origin answers only after a delay, or (with a gate)
// holds the body until the test opens it; the future holds the client's result.
struct SlowRequest {
  std::future<core::Result<e2e::FetchResponse>> response;
};

// Connects until the listener refuses; false when it still accepts after
// many tries (far longer than a stop may take).
bool waitUntilRefused(std::uint16_t port) {
  for (int i = 0; i < 3000; ++i) {
    if (!connectAndClose(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class StopInFlightTest : public ProcessTest {
 protected:
  SlowRequest startSlowRequest(const std::string& proxyUrl, boost::json::object answer) {
    answer["body"] = "slow asset";
    EXPECT_TRUE(origin_.Route("/slow.png", std::move(answer)));
    SlowRequest slow;
    slow.response = std::async(std::launch::async, [u = proxied(proxyUrl, "/slow.png")] {
      return e2e::Fetch({.url = u, .timeout = 60s});
    });
    // The request is in flight once the origin has it.
    for (int i = 0; i < 600 && origin_.Requests("/slow.png").value_or(0) == 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(origin_.Requests("/slow.png").value_or(0), 1);
    return slow;
  }
};

// The origin sends the head at once and holds the body until the test lets
// it go, so the request is still in flight whenever the listener closes: no
// upstream time-out and no guess of how long a stop takes decide the outcome.
TEST_F(StopInFlightTest, ARequestInFlightFinishesNewConnectionsAreRefused) {
  auto proxy = startProxy({"-s=false", "-l", "127.0.0.1:0"});
  ASSERT_TRUE(proxy);
  auto slow = startSlowRequest(proxy->Url(), {{"hold_body", "slow"}});
  ASSERT_EQ(::kill(proxy->Pid(), SIGTERM), 0);

  // Accepting stops while the request in flight is still running.
  EXPECT_TRUE(waitUntilRefused(portOf(proxy->Url())));
  EXPECT_EQ(slow.response.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(origin_.OpenGate("slow"));

  auto response = slow.response.get();
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "slow asset");
  auto status = proxy->WaitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << proxy->Stderr();

  // The fetch that finished during the stop is on record: the next process
  // on this work directory serves it without asking the origin again.
  std::string journal = core::ReadFile(proxy->WorkDir() / "proxycache" / "journal").value();
  EXPECT_TRUE(journal.ends_with('\n')) << journal;
  auto next = e2e::ProxyProcess::Start({.args = {"-s=false", "-l", "127.0.0.1:0"},
                                        .workdir = proxy->WorkDir()});
  ASSERT_TRUE(next) << next.error().Message();
  auto again = e2e::Get(proxied((*next)->Url(), "/slow.png"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->body, "slow asset");
  EXPECT_EQ(origin_.Requests("/slow.png").value_or(0), 1);
}

TEST_F(StopInFlightTest, ARequestPastTheGraceIsClosedAndTheProcessStillExitsZero) {
  auto proxy = startProxy({"-s=false", "-l", "127.0.0.1:0"});
  ASSERT_TRUE(proxy);
  auto slow = startSlowRequest(proxy->Url(), {{"hold_body", "never"}});
  ASSERT_EQ(::kill(proxy->Pid(), SIGTERM), 0);
  auto status = proxy->WaitExit(30s);
  ASSERT_TRUE(status) << "the grace of 10 s was not kept";
  EXPECT_EQ(status->code, 0) << proxy->Stderr();
  auto response = slow.response.get();
  EXPECT_FALSE(response) << "answered " << response->status;
  std::string journal = core::ReadFile(proxy->WorkDir() / "proxycache" / "journal").value();
  EXPECT_TRUE(journal.empty() || journal.ends_with('\n')) << journal;
}

TEST_F(StopInFlightTest, ASecondSignalEndsTheProcessAtOnce) {
  auto proxy = startProxy({"-s=false", "-l", "127.0.0.1:0"});
  ASSERT_TRUE(proxy);
  auto slow = startSlowRequest(proxy->Url(), {{"hold_body", "slow"}});
  ASSERT_EQ(::kill(proxy->Pid(), SIGTERM), 0);
  // The first one has begun the stop once new connections are refused.
  ASSERT_TRUE(waitUntilRefused(portOf(proxy->Url())));
  ASSERT_EQ(::kill(proxy->Pid(), SIGINT), 0);
  auto status = proxy->WaitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 128 + SIGINT) << "the request in flight was waited for";
}

TEST_F(ProcessTest, ASecondInstanceOnTheSameWorkDirectoryExitsWithOneLine) {
  auto first = startProxy({"-s=false", "-l", "127.0.0.1:0"});
  ASSERT_TRUE(first);
  auto second = e2e::ProxyProcess::Start({.args = {"-s=false", "-l", "127.0.0.1:0"},
                                          .workdir = first->WorkDir(),
                                          .waitForStartLine = false});
  ASSERT_TRUE(second) << second.error().Message();
  auto status = (*second)->WaitExit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  const std::string cacheDir = (first->WorkDir() / "proxycache").lexically_normal().string();
  EXPECT_NE((*second)->Stderr().find("NewServer: cache directory " + cacheDir +
                                     " is in use by another process\n"),
            std::string::npos)
      << (*second)->Stderr();
  EXPECT_EQ((*second)->Stdout(), "");
  // The first goes on serving from its own journal.
  auto ping = e2e::Get(first->Url() + "/_proxy/" + e2e::OriginUrl() + "/hello.txt");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

struct HostCase {
  const char* name;
  std::vector<std::string> args;
  std::string host;  // sent as Host, or as :authority over HTTP/2
  bool http2;
  long status;
};

class HostNameTest : public ProcessTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostNameTest, OnLoopbackOnlyTheServicesOwnNamesAreAnswered) {
  const auto& c = GetParam();
  auto proxy = startProxy(c.args);
  ASSERT_TRUE(proxy);
  std::string url = proxy->Url();
  std::string host = c.host + ":" + std::to_string(portOf(url));
  // A listener on every interface is still reached through loopback here.
  if (url.starts_with("http://[::]") || url.starts_with("http://0.0.0.0")) {
    url = "http://127.0.0.1:" + std::to_string(portOf(url));
  }
  auto response = e2e::Fetch({.url = url + "/_ping", .headers = {{"Host", host}}, .http2 = c.http2});
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, c.status) << response->body;
  if (c.status == 421) {
    EXPECT_EQ(response->body, "421 Misdirected Request");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostNameTest,
    ::testing::Values(
        HostCase{"PlainLocalhost", {"-s=false", "-l", "127.0.0.1:0"}, "localhost", false, 200},
        HostCase{"PlainAddress", {"-s=false", "-l", "127.0.0.1:0"}, "127.0.0.1", false, 200},
        HostCase{"PlainRebound", {"-s=false", "-l", "127.0.0.1:0"}, "rebind.attacker.example", false, 421},
        HostCase{"TlsRebound", {"-l", "127.0.0.1:0"}, "rebind.attacker.example", false, 421},
        HostCase{"Http2AuthorityRebound", {"-l", "127.0.0.1:0"}, "rebind.attacker.example", true, 421},
        HostCase{"Http2OwnName", {"-l", "127.0.0.1:0"}, "localhost", true, 200},
        HostCase{"EveryInterfaceIsLeftAsItWas", {"-s=false", "-l", ":0"}, "rebind.attacker.example", false, 200}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace service_test
