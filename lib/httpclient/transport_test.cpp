// The pool's dialing through the DNS cache, with names answered by a
// resolver the test controls (the addresses are real loopback sockets).

#include "lib/httpclient/transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "lib/httpclient/test_origin.hpp"

namespace httpclient {
namespace {

using testing::OriginReply;
using testing::OriginRequest;
using testing::TestOrigin;

DnsCache::Resolver answering(Addresses addresses) {
  return [addresses](const std::string&) -> core::Result<Addresses> { return addresses; };
}

core::Result<Response> fetch(Transport& transport, const std::string& uri) {
  auto url = Url::Parse(uri);
  if (!url) return std::unexpected(url.error());
  auto body = std::make_shared<BodyCollector>();
  std::promise<Transport::Outcome> ended;
  transport.StartRoundTrip(core::Context::Background(), *url, body, {},
                           [&ended](Transport::Outcome outcome) { ended.set_value(std::move(outcome)); });
  auto outcome = ended.get_future().get();
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome) (*outcome)->body = body->Take();
  return *outcome;
}

bool ipv6LoopbackWorks() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(Transport, SecondAddressIsDialledWhenTheFirstRefuses) {
  // Nothing listens on 127.0.0.2 at the origin's port.
  TestOrigin origin([](const OriginRequest&) { return OriginReply{TestOrigin::Reply(200, "OK", "second")}; });
  DnsCache dns(answering({"127.0.0.2", "127.0.0.1"}));
  Transport transport(dns, {});
  auto r = fetch(transport, "http://two.example:" + std::to_string(origin.Port()) + "/a");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "second");
}

TEST(Transport, IPv6AddressIsDialledInBrackets) {
  if (!ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  TestOrigin origin([](const OriginRequest&) { return OriginReply{TestOrigin::Reply(200, "OK", "six")}; }, "::1");
  DnsCache dns(answering({"::1"}));
  Transport transport(dns, {});
  auto r = fetch(transport, "http://six.example:" + std::to_string(origin.Port()) + "/a");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "six");
}

TEST(Transport, FailedResolutionFailsTheRequestUntilItsLifetimeEnds) {
  TestOrigin origin([](const OriginRequest&) { return OriginReply{TestOrigin::Reply(200, "OK", "back")}; });
  std::atomic<bool> networkUp{false};
  DnsCache dns(
      [&](const std::string& host) -> core::Result<Addresses> {
        if (!networkUp) return core::Fail("lookup " + host + ": Temporary failure in name resolution");
        return Addresses{"127.0.0.1"};
      },
      {.failureLifetime = std::chrono::milliseconds(1500)});
  Transport transport(dns, {});
  std::string uri = "http://later.example:" + std::to_string(origin.Port()) + "/a";
  auto first = fetch(transport, uri);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("Temporary failure in name resolution"), std::string::npos);
  networkUp = true;
  EXPECT_FALSE(fetch(transport, uri)) << "the failure is kept for a while";
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  auto later = fetch(transport, uri);
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(later->body, "back");
}

TEST(Transport, ConnectionsAreReused) {
  TestOrigin origin([](const OriginRequest&) { return OriginReply{TestOrigin::Reply(200, "OK", "again")}; });
  DnsCache dns(answering({"127.0.0.1"}));
  Transport transport(dns, {});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fetch(transport, origin.Url("/k")));
  EXPECT_EQ(origin.ConnectionsAccepted(), 1);
}

}  // namespace
}  // namespace httpclient
