/*
 * Runs the request-id, no-cache and recovery steps around small handlers that copy what they see
 * into locals, or throw. The checks then look at what the handler saw, what the response holds
 * afterwards and, for recovery, what was recorded on the request's log entry. The identifier tests
 * share the process's one prefix and counter, so they compare identifiers with each other or with
 * the prefix and expect no fixed counter value.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "lib/http/middleware/no_cache.hpp"
#include "lib/http/middleware/recoverer.hpp"
#include "lib/http/middleware/request_id.hpp"
#include "lib/http/server/test_support.hpp"
#include "lib/log/request_log.hpp"

namespace http {
namespace {

using testing::BodyText;
using testing::MakeRequest;

Handler noop() {
  return [](Request&, Response&) -> boost::asio::awaitable<void> { co_return; };
}

std::string hostName() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
  // name is cut short.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

TEST(RequestIDTest, PrefixIsHostSlashTenBase64Characters) {
  const std::string& prefix = RequestIDPrefix();
  std::string host = hostName() + "/";
  ASSERT_TRUE(prefix.starts_with(host)) << prefix;
  std::string tag = prefix.substr(host.size());
  ASSERT_EQ(tag.size(), 10u) << prefix;
  // isalnum is defined for unsigned char values and EOF, so a plain char that may be negative has
  // to be cast first.
  for (char c : tag) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '=') << tag;
  EXPECT_EQ(RequestIDPrefix(), prefix) << "made once per process";
}

// The counter of an identifier made under this process's prefix.
std::uint64_t counterOf(const std::string& id) {
  std::string head = RequestIDPrefix() + "-";
  EXPECT_TRUE(id.starts_with(head)) << id;
  std::string digits = id.substr(head.size());
  // Six is the least width, not the exact one: a counter past 999999 takes more digits.
  EXPECT_GE(digits.size(), 6u) << id;
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << id;
  // Leading zeros do no harm in base ten: "000012" gives 12.
  return std::stoull(digits);
}

TEST(RequestIDTest, ConsecutiveIdentifiersCountUpUnderOnePrefix) {
  std::string a = NextRequestID();
  std::string b = NextRequestID();
  // The difference of exactly one holds because nothing else draws an identifier between the two
  // calls.
  EXPECT_EQ(counterOf(b), counterOf(a) + 1);
}

TEST(RequestIDTest, MiddlewareKeepsTheClientsIdentifierAndSendsNothingBack) {
  std::string seen;
  Handler h = RequestID()([&](Request& req, Response&) -> boost::asio::awaitable<void> {
    seen = GetRequestID(req);
    co_return;
  });
  Request req = MakeRequest("GET", "/");
  req.header.Set("X-Request-Id", "client-chosen");
  Response res;
  testing::Run(h, req, res);
  EXPECT_EQ(seen, "client-chosen");
  EXPECT_TRUE(res.Header().Empty());

  // The second request goes through the same wrapped handler and overwrites `seen`, so the last
  // check is about the generated identifier and not the client's.
  Request fresh = MakeRequest("GET", "/");
  fresh.header.Set("X-Request-Id", "");  // empty counts as absent
  testing::Run(h, fresh, res);
  EXPECT_TRUE(seen.starts_with(RequestIDPrefix() + "-")) << seen;
}

TEST(NoCacheTest, StripsConditionalFieldsAndSetsNoCacheFieldsBeforeTheHandler) {
  Request req = MakeRequest("GET", "/");
  // One name is in lower case, so the test passes only if removal ignores case.
  for (const char* name : {"ETag", "If-Modified-Since", "If-Match", "if-none-match", "If-Range",
                           "If-Unmodified-Since"}) {
    req.header.Add(name, "x");
  }
  req.header.Add("Accept", "*/*");
  // Copies are taken inside the handler because it then replaces Cache-Control, after which the
  // response no longer shows what the step had set.
  Headers seenRequest, seenResponse;
  Handler h = NoCache()([&](Request& r, Response& res) -> boost::asio::awaitable<void> {
    seenRequest = r.header;
    seenResponse = res.Header();
    res.Header().Set("Cache-Control", "max-age=60");  // a handler may replace them
    co_return;
  });
  Response res;
  testing::Run(h, req, res);
  // An ASSERT, since the next line indexes the first field and must not run on an empty list.
  ASSERT_EQ(seenRequest.Fields().size(), 1u);
  EXPECT_EQ(seenRequest.Fields()[0].first, "Accept");
  EXPECT_EQ(seenResponse.Get("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(seenResponse.Get("Cache-Control"),
            "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
  EXPECT_EQ(seenResponse.Get("Pragma"), "no-cache");
  EXPECT_EQ(seenResponse.Get("X-Accel-Expires"), "0");
  // Comparing the whole list of values shows that the handler's value replaced the step's and was
  // not added beside it.
  EXPECT_EQ(res.Header().Values("Cache-Control"), std::vector<std::string>{"max-age=60"});
}

// The request-log step around recovery, with a check in between of what
// recovery recorded on the request's entry.
class RecovererTest : public ::testing::Test {
 protected:
  // The inspecting step sits inside the logger, which supplies the entry, and outside recovery, so
  // by the time its co_await returns any fault has been recorded. recordedFault_ is empty text
  // both when there is no entry and when the entry has no fault.
  Response serve(Request& req, Handler inner) {
    Middleware inspect = [this](Handler next) -> Handler {
      return [this, next](Request& r, Response& res) -> boost::asio::awaitable<void> {
        co_await next(r, res);
        const slog::RequestEntry* entry = slog::EntryOf(r);
        recordedFault_ = entry && entry->Faulted() ? entry->Fault() : "";
      };
    };
    Handler h = Chain({slog::RequestLogger(slog::Logger()), inspect, Recoverer()}, inner);
    Response res;
    testing::Run(h, req, res);
    return res;
  }

  std::string recordedFault_;
};

TEST_F(RecovererTest, FaultBecomes500AndIsRecorded) {
  Request req = MakeRequest("GET", "/");
  Response res = serve(req, [](Request&, Response&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception is thrown while the
    // handler is awaited and not by the call that creates it.
    co_return;
  });
  EXPECT_EQ(res.Status(), 500);
  EXPECT_NE(recordedFault_.find("boom"), std::string::npos) << recordedFault_;
}

// The 422 is written before the throw, so recovery's 500 has no effect and the body stays as it
// was. The fault must still be recorded, since the answer does not show it.
TEST_F(RecovererTest, AHeadAlreadyWrittenIsKept) {
  Request req = MakeRequest("POST", "/rpc/x");
  Response res = serve(req, [](Request&, Response& res) -> boost::asio::awaitable<void> {
    res.WriteHeader(422);
    res.Write("{\"msg\":\"bad\"}");
    throw std::runtime_error("after the head");
    co_return;
  });
  EXPECT_EQ(res.Status(), 422);
  EXPECT_EQ(BodyText(res), "{\"msg\":\"bad\"}");
  EXPECT_FALSE(recordedFault_.empty());
}

TEST_F(RecovererTest, UpgradeRequestsGetNoStatus) {
  Request req = MakeRequest("GET", "/");
  req.header.Set("Connection", "Upgrade");
  Response res = serve(req, [](Request&, Response&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  // Status 0 is that of a response on which nothing was written.
  EXPECT_EQ(res.Status(), 0);
  EXPECT_FALSE(recordedFault_.empty());
}

TEST_F(RecovererTest, AbortHandlerPassesThroughUnrecorded) {
  Request req = MakeRequest("GET", "/");
  // Recovery is used here without serve and its other steps, so the exception that leaves it goes
  // straight to Run and EXPECT_THROW.
  Handler h = Recoverer()([](Request&, Response&) -> boost::asio::awaitable<void> {
    throw AbortHandler{};
    co_return;
  });
  Response res;
  EXPECT_THROW(testing::Run(h, req, res), AbortHandler);
  EXPECT_EQ(res.Status(), 0);
}

TEST_F(RecovererTest, WithoutAFaultNothingChanges) {
  Request req = MakeRequest("GET", "/");
  Response res = serve(req, noop());
  // The handler writes nothing and recovery adds no status of its own, so 0 remains.
  EXPECT_EQ(res.Status(), 0);
  EXPECT_TRUE(recordedFault_.empty());
}

}  // namespace
}  // namespace http
