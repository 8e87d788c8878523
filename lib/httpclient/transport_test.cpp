// The pool's dialing through the DNS cache, with names answered by a
// resolver the test controls (the addresses are real loopback sockets).

#include "lib/httpclient/transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "lib/httpclient/response_reader.hpp"
#include "lib/httpclient/test_fetch.hpp"
#include "lib/httpclient/test_origin.hpp"

namespace httpclient {
namespace {

using namespace std::chrono_literals;

using testing::FetchOnce;
using testing::OriginReply;
using testing::OriginRequest;
using testing::SilentPort;
using testing::TestOrigin;

DnsCache::Resolver answering(Addresses addresses) {
  return [addresses](const std::string&) -> core::Result<Addresses> { return addresses; };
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
  auto r = FetchOnce(transport, "http://two.example:" + std::to_string(origin.Port()) + "/a");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "second");
}

TEST(Transport, IPv6AddressIsDialledInBrackets) {
  if (!ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  TestOrigin origin([](const OriginRequest&) { return OriginReply{TestOrigin::Reply(200, "OK", "six")}; }, "::1");
  DnsCache dns(answering({"::1"}));
  Transport transport(dns, {});
  auto r = FetchOnce(transport, "http://six.example:" + std::to_string(origin.Port()) + "/a");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "six");
}

// An address that never answers does not take the request's whole time:
// one of the other family is dialed 300 ms on, beside it, and one of the
// same family once the first has had its share of the time.
TEST(Transport, AnAddressThatNeverAnswersIsPassedOver) {
  TestOrigin origin(
      [](const OriginRequest&) { return OriginReply{TestOrigin::Reply(200, "OK", "reached")}; });
  struct Case {
    const char* name;
    std::string silent;
    std::chrono::milliseconds within;
  };
  std::vector<Case> cases = {{"the same family, after its share of 2 s", "127.0.0.3", 3500ms}};
  if (ipv6LoopbackWorks()) cases.push_back({"the other family, 300 ms on", "::1", 1500ms});
  for (const Case& c : cases) {
    SilentPort silent(c.silent, origin.Port());
    DnsCache dns(answering({c.silent, "127.0.0.1"}));
    Transport transport(dns, {.requestTimeout = 4s});
    const auto start = std::chrono::steady_clock::now();
    auto r = FetchOnce(transport, "http://silent.example:" + std::to_string(origin.Port()) + "/a");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->body, "reached") << c.name;
    EXPECT_LT(took, c.within) << c.name;
  }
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
  auto first = FetchOnce(transport, uri);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("Temporary failure in name resolution"), std::string::npos);
  networkUp = true;
  EXPECT_FALSE(FetchOnce(transport, uri)) << "the failure is kept for a while";
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  auto later = FetchOnce(transport, uri);
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(later->body, "back");
}

TEST(Transport, ConnectionsAreReused) {
  TestOrigin origin([](const OriginRequest&) { return OriginReply{TestOrigin::Reply(200, "OK", "again")}; });
  DnsCache dns(answering({"127.0.0.1"}));
  Transport transport(dns, {});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(FetchOnce(transport, origin.Url("/k")));
  EXPECT_EQ(origin.ConnectionsAccepted(), 1);
}

// Two requests in a row, the first answered as the case says: a connection
// that could mislead the second request is not used for it, and the second
// request still succeeds.
TEST(Transport, AConnectionIsReusedOnlyWhileItCanCarryAnotherAnswer) {
  struct Case {
    const char* name;
    OriginReply first;
    std::chrono::milliseconds pause{0};
    int connections;
    std::string firstBody = "ok";
  };
  const std::string ok = TestOrigin::Reply(200, "OK", "ok");
  // Longer than one read of a head, so that most of it is read in place.
  const std::string longBody(200 * 1024, 'L');
  const Case cases[] = {
      {"kept alive", {ok}, 0ms, 1},
      {"Connection: close",
       {TestOrigin::Reply(200, "OK", "ok", "Connection: close\r\n"), 0ms, true},
       0ms,
       2},
      {"closed by the server while idle", {ok, 0ms, true}, 200ms, 2},
      {"idle longer than the idle time-out", {ok}, 1100ms, 2},
      {"bytes past the end of the answer",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK"},
       0ms,
       2},
      {"bytes past the end of a long answer",
       {TestOrigin::Reply(200, "OK", longBody) + "HTTP/1.1 200 OK", 0ms, false, 4, 5ms},
       0ms,
       2,
       longBody},
      {"a long answer kept alive",
       {TestOrigin::Reply(200, "OK", longBody), 0ms, false, 4, 5ms},
       0ms,
       1,
       longBody},
      {"HTTP/1.0 without keep-alive", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 0ms, 2},
  };
  for (const Case& c : cases) {
    std::atomic<int> calls{0};
    TestOrigin origin(
        [&](const OriginRequest&) { return ++calls == 1 ? c.first : OriginReply{ok}; });
    DnsCache dns(answering({"127.0.0.1"}));
    Transport transport(dns, {.idleConnTimeout = 1s});
    auto first = FetchOnce(transport, origin.Url("/1"));
    ASSERT_TRUE(first) << c.name << ": " << first.error().Message();
    EXPECT_TRUE(first->body == c.firstBody) << c.name;
    std::this_thread::sleep_for(c.pause);
    auto second = FetchOnce(transport, origin.Url("/2"));
    ASSERT_TRUE(second) << c.name;
    EXPECT_EQ(second->body, "ok") << c.name;
    EXPECT_EQ(origin.ConnectionsAccepted(), c.connections) << c.name;
  }
}

// A request waiting for its host's only connection is handed it the moment
// the answer before ends, with no idle time in which a stray byte would show:
// bytes the server sent past that answer's end must close it instead.
TEST(Transport, AConnectionHandedOnCarriesNothingOfTheAnswerBefore) {
  const std::string longBody(200 * 1024, 'L');
  std::atomic<int> calls{0};
  TestOrigin origin([&](const OriginRequest&) {
    if (++calls == 1) {
      return OriginReply{TestOrigin::Reply(200, "OK", longBody) + "HTTP/1.1 200 OK", 0ms, false, 4,
                         50ms};
    }
    return OriginReply{TestOrigin::Reply(200, "OK", "ok")};
  });
  DnsCache dns(answering({"127.0.0.1"}));
  Transport transport(dns, {.maxConnsPerHost = 1});
  std::optional<core::Result<Response>> first;
  std::thread firstCaller([&] { first = FetchOnce(transport, origin.Url("/1")); });
  while (calls == 0) std::this_thread::sleep_for(1ms);
  auto second = FetchOnce(transport, origin.Url("/2"));
  firstCaller.join();
  ASSERT_TRUE(*first) << first->error().Message();
  EXPECT_TRUE((*first)->body == longBody);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(origin.ConnectionsAccepted(), 2);
}

// A burst leaves at most 20 idle connections to its host, and those close
// once they have been idle for the time-out.
TEST(Transport, IdleConnectionsStayWithinTheirLimitsAndTime) {
  TestOrigin origin([](const OriginRequest&) {
    return OriginReply{TestOrigin::Reply(200, "OK", "ok"), 300ms};
  });
  DnsCache dns(answering({"127.0.0.1"}));
  Transport transport(dns, {.idleConnTimeout = 1s});
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 25; ++i) {
    callers.emplace_back(
        [&] { ok += FetchOnce(transport, origin.Url("/burst")).has_value() ? 1 : 0; });
  }
  for (auto& caller : callers) caller.join();
  ASSERT_EQ(ok, 25);
  EXPECT_EQ(origin.MaxOpenConnections(), 25);
  auto openSoon = [&](int expected) {
    for (int i = 0; i < 50 && origin.OpenConnections() != expected; ++i)
      std::this_thread::sleep_for(20ms);
    return origin.OpenConnections();
  };
  EXPECT_EQ(openSoon(20), 20) << "idle connections kept per host";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(openSoon(0), 0) << "closed after the idle time-out";
}

// A server may close an idle connection just as a request goes out on it:
// that request never reached it and goes again on a new connection. On a new
// connection the same is a failure.
TEST(Transport, ARequestAReusedConnectionDroppedUnansweredGoesAgainOnANewOne) {
  std::atomic<int> calls{0};
  TestOrigin origin([&](const OriginRequest&) {
    if (++calls == 2) return OriginReply{"", 0ms, true};
    return OriginReply{TestOrigin::Reply(200, "OK", "ok")};
  });
  DnsCache dns(answering({"127.0.0.1"}));
  Transport transport(dns, {});
  ASSERT_TRUE(FetchOnce(transport, origin.Url("/1")));
  auto second = FetchOnce(transport, origin.Url("/2"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(origin.Requests(), 3);
  EXPECT_EQ(origin.ConnectionsAccepted(), 2);

  TestOrigin silent([](const OriginRequest&) { return OriginReply{"", 0ms, true}; });
  auto unanswered = FetchOnce(transport, silent.Url("/1"));
  ASSERT_FALSE(unanswered);
  EXPECT_NE(unanswered.error().Message().find("server closed the connection before answering"),
            std::string::npos)
      << unanswered.error().Message();
  EXPECT_EQ(silent.Requests(), 1);
}

TEST(Transport, AnswersAreReadAsFramed) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> body;  // none: the request fails
    bool close = false;               // the server closes after the reply
  };
  std::string pattern(150 * 1024, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 31 + i / 977);
  const Case cases[] = {
      {"an informational head first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"a head over the limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(ResponseReader::kHeadLimitBytes, 'a') +
           "\r\nContent-Length: 2\r\n\r\nok",
       std::nullopt},
      {"a field folded onto a second line",
       "HTTP/1.1 200 OK\r\nX-Folded: a\r\n b\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"a long body of announced length in pieces", TestOrigin::Reply(200, "OK", pattern), pattern},
      {"a long body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pattern.size() + 1) + "\r\n\r\n" +
           pattern,
       std::nullopt, true},
      {"a chunked body in pieces across reads",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("3\r\nabc\r\n") +
           "0\r\n\r\n",
       "abc"},
  };
  for (const Case& c : cases) {
    TestOrigin origin([&](const OriginRequest&) {
      return OriginReply{c.reply, 0ms, c.close, 7, 5ms};
    });
    DnsCache dns(answering({"127.0.0.1"}));
    Transport transport(dns, {});
    auto r = FetchOnce(transport, origin.Url("/f"));
    if (!c.body) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(r->body == *c.body) << c.name;
  }
}

}  // namespace
}  // namespace httpclient
