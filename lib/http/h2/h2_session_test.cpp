// The HTTP/2 session end to end in one process: a TLS server on loopback
// with HTTP/2 enabled, and an nghttp2 client that behaves or misbehaves.

#include "lib/http/h2/h2_session.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <charconv>

#include "lib/http/h2/h2_test_support.hpp"
#include "lib/http/server/test_support.hpp"

namespace http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::FieldList;
using testing::H2TestClient;
using testing::H2TestServer;

// What the handlers saw, shared with the test thread.
struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<int> sawCancel{0};
  std::atomic<bool> release{false};
};

std::size_t queryNumber(const Request& req) {
  std::size_t n = 0;
  std::from_chars(req.rawQuery.data(), req.rawQuery.data() + req.rawQuery.size(), n);
  return n;
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

Handler testHandler(std::shared_ptr<Probe> probe) {
  return [probe](Request& req, Response& res) -> net::awaitable<void> {
    if (req.path == "/hello") {
      res.Write("hello, world");
    } else if (req.path == "/echo" || req.path == "/echo/a%2Fb") {
      res.Header().Set("Content-Type", "text/plain");
      res.Write(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", req.method, req.target, req.path,
                            req.decodedPath, req.rawQuery, req.host, req.Proto(),
                            req.header.Get("X-Test"), req.body.size()));
    } else if (req.path == "/big") {
      // Three chunks, so frames cross chunk edges.
      auto body = std::make_shared<const std::string>(pattern(queryNumber(req)));
      std::string_view all = *body;
      std::size_t third = all.size() / 3;
      res.Header().Set("Content-Type", "application/octet-stream");
      res.WriteShared(body, all.substr(0, third));
      res.WriteShared(body, all.substr(third, third));
      res.WriteShared(body, all.substr(2 * third));
    } else if (req.path == "/headers") {
      res.Header().Set("Connection", "close");
      res.Header().Set("Transfer-Encoding", "chunked");
      res.Header().Set("X-Ok", "yes");
      res.Write("x");
    } else if (req.path == "/slow" || req.path == "/hold") {
      ++probe->started;
      int now = ++probe->running;
      for (int max = probe->maxRunning; now > max && !probe->maxRunning.compare_exchange_weak(max, now);) {
      }
      while (!req.ctx->Done() && !(req.path == "/slow" && probe->release))
        co_await testing::SleepFor(5ms);
      if (req.ctx->Done()) ++probe->sawCancel;
      --probe->running;
      res.Write("slow");
    } else if (req.path == "/stuck") {
      // Ignores its context, as a handler waiting on a shared fetch may.
      ++probe->running;
      while (!probe->release) co_await testing::SleepFor(5ms);
      --probe->running;
      res.Write("stuck");
    } else if (req.path == "/panic") {
      throw std::runtime_error("boom");
    } else if (req.path == "/abort") {
      throw AbortHandler{};
    } else {
      res.WriteHeader(404);
    }
    co_return;
  };
}

class H2SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<H2TestServer>(testHandler(probe_), options());
  }
  virtual ServerOptions options() { return {}; }

  std::unique_ptr<H2TestClient> connect(std::vector<std::string> alpn = {"h2", "http/1.1"},
                                        bool session = true) {
    auto client = H2TestClient::Connect(server_->Port(), std::move(alpn), session);
    if (!client) ADD_FAILURE() << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

  // One GET on a fresh connection.
  testing::H2Reply get(std::string_view path) {
    auto client = connect();
    if (!client) return {};
    auto id = client->Submit("GET", path);
    EXPECT_TRUE(client->RunUntilComplete(id));
    return client->Reply(id);
  }

  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::unique_ptr<H2TestServer> server_;
};

// The frame types in raw server output, in order.
std::vector<int> frameTypes(std::string_view raw) {
  std::vector<int> types;
  while (raw.size() >= 9) {
    auto len = (std::size_t(std::uint8_t(raw[0])) << 16) | (std::size_t(std::uint8_t(raw[1])) << 8) |
               std::uint8_t(raw[2]);
    types.push_back(std::uint8_t(raw[3]));
    if (raw.size() < 9 + len) break;
    raw.remove_prefix(9 + len);
  }
  return types;
}

TEST_F(H2SessionTest, ALPNPrefersH2AndStillServesHTTP11) {
  auto h2 = connect();
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->Protocol(), "h2");

  auto h1 = connect({"http/1.1"}, false);
  ASSERT_TRUE(h1);
  EXPECT_EQ(h1->Protocol(), "http/1.1");
  h1->SendRaw("GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(h1->RunUntilClosed());
  EXPECT_TRUE(h1->RawReceived().starts_with("HTTP/1.1 200 OK\r\n")) << h1->RawReceived();
}

TEST_F(H2SessionTest, RequestsReachTheHandlerAsOverHTTP11) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto id = client->Submit("POST", "/echo/a%2Fb?q=1", {{"x-test", "yes"}}, std::string("12345"),
                           "localhost:41214");
  ASSERT_TRUE(client->RunUntilComplete(id));
  const auto& reply = client->Reply(id);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "POST|/echo/a%2Fb?q=1|/echo/a%2Fb|/echo/a/b|q=1|localhost:41214|HTTP/2.0|yes|5");
}

TEST_F(H2SessionTest, ResponsesCarryDateSniffedTypeAndLength) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto get = client->Submit("GET", "/hello");
  auto head = client->Submit("HEAD", "/hello");
  auto missing = client->Submit("GET", "/nothing");
  ASSERT_TRUE(client->RunUntil([&] {
    return client->Reply(get).closed && client->Reply(head).closed && client->Reply(missing).closed;
  }));

  const auto& g = client->Reply(get);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "hello, world");
  EXPECT_EQ(g.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(g.Header("content-length"), "12");
  EXPECT_TRUE(g.Header("date").has_value());

  const auto& h = client->Reply(head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.Header("content-length"), "12");

  const auto& m = client->Reply(missing);
  EXPECT_EQ(m.status, 404);
  EXPECT_TRUE(m.Header("date").has_value());
}

TEST_F(H2SessionTest, ConnectionSpecificFieldsAreNotSent) {
  auto reply = get("/headers");
  EXPECT_EQ(reply.status, 200);  // nghttp2 refuses the response if any slipped through
  EXPECT_EQ(reply.Header("x-ok"), "yes");
  EXPECT_FALSE(reply.Header("connection").has_value());
  EXPECT_FALSE(reply.Header("transfer-encoding").has_value());
}

// The client keeps its default 64 KiB windows: the server must wait for
// WINDOW_UPDATE, and nghttp2 on the client side ends the connection if it
// ever sends beyond the window.
TEST_F(H2SessionTest, LargeBodyRespectsFlowControl) {
  constexpr std::size_t kSize = 16 << 20;
  auto reply = get("/big?" + std::to_string(kSize + 1));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("content-length"), std::to_string(kSize + 1));
  ASSERT_EQ(reply.body.size(), kSize + 1);
  EXPECT_TRUE(reply.body == pattern(kSize + 1));
}

TEST_F(H2SessionTest, ASlowStreamDoesNotHoldUpTheOthers) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto slow = client->Submit("GET", "/slow");
  std::vector<std::int32_t> quick;
  for (int i = 0; i < 99; ++i) quick.push_back(client->Submit("GET", "/big?" + std::to_string(1000 + i)));
  ASSERT_TRUE(client->RunUntil([&] {
    return std::all_of(quick.begin(), quick.end(), [&](auto id) { return client->Reply(id).closed; });
  }));
  for (std::size_t i = 0; i < quick.size(); ++i) {
    EXPECT_EQ(client->Reply(quick[i]).status, 200);
    EXPECT_EQ(client->Reply(quick[i]).body.size(), 1000 + i);
  }
  EXPECT_FALSE(client->Reply(slow).closed);
  EXPECT_EQ(probe_->running.load(), 1);

  probe_->release = true;
  ASSERT_TRUE(client->RunUntilComplete(slow));
  EXPECT_EQ(client->Reply(slow).body, "slow");
}

TEST_F(H2SessionTest, AdvertisesItsLimits) {
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->RunUntil([&] { return client->RemoteSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 250; }));
  EXPECT_EQ(client->RemoteSetting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 1u << 20);
}

TEST_F(H2SessionTest, OversizedHeaderListIsAnswered431) {
  // Small on the wire (the encoder indexes the repeated field), over 1 MiB
  // once decoded: the size that counts.
  FieldList fields;
  for (int i = 0; i < 300; ++i) fields.emplace_back("x-filler", std::string(4000, 'f'));
  auto client = connect();
  ASSERT_TRUE(client);
  auto big = client->Submit("GET", "/hello", fields);
  ASSERT_TRUE(client->RunUntilComplete(big));
  EXPECT_EQ(client->Reply(big).status, 431);

  auto next = client->Submit("GET", "/hello");
  ASSERT_TRUE(client->RunUntilComplete(next));
  EXPECT_EQ(client->Reply(next).status, 200);
}

TEST_F(H2SessionTest, GarbageAfterThePrefaceEndsOnlyThatConnection) {
  auto bystander = connect();
  ASSERT_TRUE(bystander);
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->RunUntil([&] { return client->RemoteSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 250; }));
  client->SendRaw("GARBAGE GARBAGE GARBAGE GARBAGE");
  EXPECT_TRUE(client->RunUntilClosed());
  ASSERT_TRUE(client->GoAway().has_value());
  EXPECT_NE(client->GoAway()->code, NGHTTP2_NO_ERROR);

  auto id = bystander->Submit("GET", "/hello");
  ASSERT_TRUE(bystander->RunUntilComplete(id));
  EXPECT_EQ(bystander->Reply(id).status, 200);
  EXPECT_EQ(get("/hello").status, 200);
}

TEST_F(H2SessionTest, HTTP11SpokenAfterChoosingH2GetsGoAway) {
  auto client = connect({"h2"}, false);
  ASSERT_TRUE(client);
  client->SendRaw("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(client->RunUntilClosed());
  auto types = frameTypes(client->RawReceived());
  EXPECT_NE(std::find(types.begin(), types.end(), NGHTTP2_GOAWAY), types.end());
  EXPECT_EQ(get("/hello").status, 200);
}

TEST_F(H2SessionTest, AFailedHandlerResetsOnlyItsStream) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto panic = client->Submit("GET", "/panic");
  auto abort = client->Submit("GET", "/abort");
  auto fine = client->Submit("GET", "/hello");
  ASSERT_TRUE(client->RunUntil([&] {
    return client->Reply(panic).closed && client->Reply(abort).closed && client->Reply(fine).closed;
  }));
  EXPECT_EQ(client->Reply(panic).resetCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(client->Reply(abort).resetCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(client->Reply(fine).status, 200);
  auto errors = server_->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("http2: panic serving 127.0.0.1:")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(": boom")) << errors[0];
}

TEST_F(H2SessionTest, ResetEndsTheRequestContext) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto id = client->Submit("GET", "/hold");
  ASSERT_TRUE(client->RunUntil([&] { return probe_->running == 1; }));
  client->Reset(id);
  ASSERT_TRUE(client->RunUntil([&] { return probe_->sawCancel == 1 && probe_->running == 0; }));
}

// Streams opened and reset at once, over and over: handlers run at most
// as many at a time as streams may be open, and the connection is ended
// (GOAWAY) after a bounded number of resets, long before the client runs
// out of stream ids.
TEST_F(H2SessionTest, RapidResetIsBounded) {
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->RunUntil([&] { return client->RemoteSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 250; }));
  int opened = 0;
  for (; opened < 20000 && !client->GoAway() && !client->Closed(); ++opened) {
    auto id = client->Submit("GET", "/hold");
    if (id < 0) break;
    client->SendRaw();
    client->Reset(id);
    client->SendRaw();
  }
  client->RunUntilClosed();
  ASSERT_TRUE(client->GoAway().has_value()) << "opened " << opened;
  EXPECT_LT(opened, 20000);
  EXPECT_LE(probe_->maxRunning.load(), 250);
  // nghttp2 allows a burst of 1000 resets; each may have started a handler.
  EXPECT_LE(probe_->started.load(), 1000 + 250);
  // Every handler is told its client left, and they all finish.
  auto settled = connect();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->RunUntil([&] { return probe_->running == 0; }));
  EXPECT_EQ(get("/hello").status, 200);
}

// Handlers of reset streams that carry on regardless still count: while
// as many run as streams may be open, a new stream is refused.
TEST_F(H2SessionTest, HandlersOfResetStreamsStillCount) {
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->RunUntil([&] { return client->RemoteSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 250; }));
  std::vector<std::int32_t> stuck;
  for (int i = 0; i < 250; ++i) stuck.push_back(client->Submit("GET", "/stuck"));
  ASSERT_TRUE(client->RunUntil([&] { return probe_->running == 250; }));
  for (auto id : stuck) client->Reset(id);
  ASSERT_TRUE(client->RunUntil([&] {
    return std::all_of(stuck.begin(), stuck.end(), [&](auto id) { return client->Reply(id).closed; });
  }));

  auto refused = client->Submit("GET", "/hello");
  ASSERT_TRUE(client->RunUntilComplete(refused));
  EXPECT_EQ(client->Reply(refused).resetCode, NGHTTP2_REFUSED_STREAM);

  probe_->release = true;
  ASSERT_TRUE(client->RunUntil([&] { return probe_->running == 0; }));
  auto served = client->Submit("GET", "/hello");
  ASSERT_TRUE(client->RunUntilComplete(served));
  EXPECT_EQ(client->Reply(served).status, 200);
}

TEST_F(H2SessionTest, GracefulShutdownFinishesStreamsInHand) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto slow = client->Submit("GET", "/slow");
  ASSERT_TRUE(client->RunUntil([&] { return probe_->running == 1; }));
  auto shutdown = std::async(std::launch::async, [&] { return server_->Get().Shutdown(30s); });
  ASSERT_TRUE(client->RunUntil([&] { return client->GoAway().has_value(); }));
  EXPECT_EQ(client->GoAway()->code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client->GoAway()->lastStreamId, slow);
  probe_->release = true;
  ASSERT_TRUE(client->RunUntilComplete(slow));
  EXPECT_EQ(client->Reply(slow).status, 200);
  EXPECT_TRUE(client->RunUntilClosed());
  EXPECT_TRUE(shutdown.get().has_value());
}

class H2LimitsTest : public H2SessionTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.maxBodyBytes = 1000;
    o.readHeaderTimeout = 1s;
    o.readTimeout = 1s;
    o.writeTimeout = 1s;
    o.idleTimeout = 1s;
    return o;
  }
};

TEST_F(H2LimitsTest, BodiesAreBoundedAsOverHTTP11) {
  struct Case {
    std::string name;
    std::size_t size;
    bool announce;
    int status;
  };
  const Case cases[] = {
      {"at the bound", 1000, true, 200},
      {"announced beyond", 1001, true, 413},
      {"streamed beyond", 5000, false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    ASSERT_TRUE(client);
    FieldList fields;
    if (c.announce) fields.emplace_back("content-length", std::to_string(c.size));
    auto id = client->Submit("POST", "/echo", fields, std::string(c.size, 'b'));
    ASSERT_TRUE(client->RunUntilComplete(id));
    EXPECT_EQ(client->Reply(id).status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(client->Reply(id).body, "413 Payload Too Large");
    }
  }
}

TEST_F(H2LimitsTest, IdleConnectionIsClosedWithGoAway) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto id = client->Submit("GET", "/hello");
  ASSERT_TRUE(client->RunUntilComplete(id));
  EXPECT_TRUE(client->RunUntilClosed());
  ASSERT_TRUE(client->GoAway().has_value());
  EXPECT_EQ(client->GoAway()->code, NGHTTP2_NO_ERROR);
}

TEST_F(H2LimitsTest, SilenceAfterTheHandshakeIsNotWaitedOut) {
  auto client = connect({"h2"}, false);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->RunUntilClosed());
}

TEST_F(H2LimitsTest, AnUnfinishedRequestIsReset) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto id = client->Submit("POST", "/echo", {}, std::nullopt, "localhost", true);
  ASSERT_TRUE(client->RunUntilComplete(id));
  EXPECT_EQ(client->Reply(id).resetCode, NGHTTP2_CANCEL);
  EXPECT_EQ(client->Reply(id).status, 0);
}

TEST_F(H2LimitsTest, AHandlerPastTheWriteTimeoutIsCancelled) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto id = client->Submit("GET", "/slow");
  ASSERT_TRUE(client->RunUntilComplete(id));
  EXPECT_EQ(client->Reply(id).resetCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_TRUE(client->RunUntil([&] { return probe_->sawCancel == 1; }));
}

// Bodies sized so that two fit one connection's window but not the
// server's budget for all connections.
class H2BodyMemoryTest : public H2SessionTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.maxBodyBytes = 100'000;
    o.maxConnectionBodyBytes = 150'000;
    o.maxBufferedBodyBytes = 160'000;
    return o;
  }
};

// The first body is complete and held by its handler; the second can only
// fill the rest of the window. (An open-ended first body would not do: an
// nghttp2 client sends no empty DATA frame to end a stream while the
// connection window is 0, so neither stream could ever finish.)
TEST_F(H2BodyMemoryTest, TheConnectionWindowComesBackOnlyWhenBodiesAreLetGo) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto first = client->Submit("POST", "/slow", {}, std::string(90'000, 'a'));
  ASSERT_TRUE(client->RunUntil([&] { return probe_->started == 1; }));
  auto second = client->Submit("POST", "/echo", {}, std::string(90'000, 'b'));
  // The first body is held by its handler: the client may send no more than
  // the rest of the window the server sized to its cap.
  ASSERT_TRUE(client->RunUntil([&] { return client->ConnectionSendWindow() == 0; }, 10s))
      << "window " << client->ConnectionSendWindow();
  client->RunUntil([] { return false; }, 300ms);
  EXPECT_EQ(client->ConnectionSendWindow(), 0);
  EXPECT_EQ(client->Reply(second).status, 0);

  // The first handler is done with its body: the rest of the second goes.
  probe_->release = true;
  ASSERT_TRUE(client->RunUntilComplete(first));
  EXPECT_EQ(client->Reply(first).body, "slow");
  ASSERT_TRUE(client->RunUntilComplete(second));
  EXPECT_EQ(client->Reply(second).status, 200);
  EXPECT_TRUE(client->Reply(second).body.ends_with("|90000")) << client->Reply(second).body;
}

// Round after round of uploads on one connection, many times the cap in
// all: each round's bodies together fit the cap, so none may wait on credit
// that bodies of earlier rounds were done with, nor on the bytes of a body
// refused as too large. Credit returned only once half the window is used up
// stalls the second round: 70,000 bytes released but not returned leave the
// client 80,000, short of the 90,000 it sends next, and the body that would
// release more can never be completed.
TEST_F(H2BodyMemoryTest, ALongLivedConnectionUploadsFarMoreThanTheCapInAll) {
  const std::vector<std::vector<std::size_t>> rounds = {
      {70'000}, {90'000}, {30'000, 30'000, 30'000, 30'000, 30'000}, {100'000},
      {120'000}, {45'000, 45'000}, {1}, {99'999, 50'000}};
  auto client = connect();
  ASSERT_TRUE(client);
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    std::vector<std::int32_t> streams;
    for (std::size_t size : rounds[r]) {
      streams.push_back(client->Submit("POST", "/echo", {}, std::string(size, 'u')));
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      ASSERT_TRUE(client->RunUntilComplete(streams[i], 10s))
          << "round " << r << " stalled; window " << client->ConnectionSendWindow();
      const auto& reply = client->Reply(streams[i]);
      if (rounds[r][i] > options().maxBodyBytes) {
        EXPECT_EQ(reply.status, 413);
      } else {
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.body.ends_with(fmt::format("|{}", rounds[r][i]))) << reply.body;
      }
    }
  }
}

TEST_F(H2BodyMemoryTest, BodiesHeldAtOnceAreBoundedAcrossConnections) {
  auto holder = connect();
  ASSERT_TRUE(holder);
  auto held = holder->Submit("POST", "/slow", {}, std::string(90'000, 'a'));
  ASSERT_TRUE(holder->RunUntil([&] { return probe_->started == 1; }));

  auto other = connect();
  ASSERT_TRUE(other);
  auto refused = other->Submit("POST", "/echo", {}, std::string(90'000, 'b'));
  ASSERT_TRUE(other->RunUntilComplete(refused));
  EXPECT_EQ(other->Reply(refused).status, 503);
  EXPECT_EQ(other->Reply(refused).body, "503 Service Unavailable");

  probe_->release = true;
  ASSERT_TRUE(holder->RunUntilComplete(held));
  EXPECT_EQ(holder->Reply(held).body, "slow");
  auto later = other->Submit("POST", "/echo", {}, std::string(90'000, 'c'));
  ASSERT_TRUE(other->RunUntilComplete(later));
  EXPECT_EQ(other->Reply(later).status, 200);
}

}  // namespace
}  // namespace http
