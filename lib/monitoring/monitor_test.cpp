/*
 * Runs real clients against an EnvelopeReceiver and checks what arrives there and what the client
 * logs. Delivery happens on a background thread, so tests flush before they read the received
 * envelopes. LogCapture gathers the log lines, which are also searched for the DSN's key.
 */
#include "lib/monitoring/monitor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <mutex>

#include "lib/monitoring/testing/envelope_receiver.hpp"

namespace monitoring {
namespace {

using namespace std::chrono_literals;
using testing::EnvelopeReceiver;

// Part of each DSN used here, so finding it in a log line or an error text means the key got out.
constexpr std::string_view kMonitorKey = "5ec7e7c0ffee4d00b1e55ed5ca1ab1e5";

// Collects the client's own log lines.
class LogCapture {
 public:
  // The returned function keeps a pointer to this object, so the LogCapture must outlive the
  // client that logs through it.
  LogFn Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy made under the lock, so callers can loop over it while the client may still be
  // adding lines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t Count(std::string_view needle) {
    std::size_t n = 0;
    // Counts lines, not occurrences: a line holding the text twice counts once. It goes through
    // Lines() without locking first, since mu_ is not recursive and a second lock would hang.
    for (const auto& line : Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class MonitorTest : public ::testing::Test {
 protected:
  // If Init fails, the test is marked as failed and gets an inactive Monitor, so it can run on
  // without reading an empty result. The error text is only evaluated in that case.
  Monitor start(const std::string& dsn, std::size_t capacity = 30) {
    auto monitor = Init({.dsn = dsn,
                         .release = "v1.2.1",
                         .dist = "desktop",
                         .environment = "release",
                         .queueCapacity = capacity,
                         .log = log_.Sink()});
    EXPECT_TRUE(monitor) << monitor.error().Message();
    return monitor ? *monitor : Monitor();
  }

  void expectKeyNeverLogged() {
    for (const auto& line : log_.Lines())
      EXPECT_EQ(line.find(kMonitorKey), std::string::npos) << line;
  }

  // A fixture member, so it is destroyed after the test body's local monitors, whose clients may
  // log to it up to their end.
  LogCapture log_;
};

// Follows one error through the whole path: the HTTP request, the envelope header, the event's
// fields, the context and the chain of causes.
TEST_F(MonitorTest, ErrorReportCarriesIdentityContextsAndCauseChain) {
  EnvelopeReceiver receiver;
  Monitor monitor = start(receiver.Dsn(kMonitorKey));
  monitor.SetContext("app.config", {{"ssl.enabled", true},
                                    {"service.listen", "0.0.0.0:41214"},
                                    {"service.workingDirectory", "/home/player/ephemeral"}});
  core::Error root("bind: address already in use");
  core::Error cause = core::wrap("listen tcp 0.0.0.0:41214: ", root);
  monitor.CaptureError(core::wrap("can not start assets proxy service: ", cause));
  // Must come before Received(): until the flush succeeds the report may still be queued or under
  // way.
  ASSERT_TRUE(monitor.Flush(30s));

  auto got = receiver.Received();
  // An ASSERT, since the lines below index the first element.
  ASSERT_EQ(got.size(), 1u);
  const auto& envelope = got[0];
  EXPECT_EQ(envelope.parseError, "");
  EXPECT_EQ(envelope.method, "POST");
  EXPECT_EQ(envelope.target, "/api/42/envelope/");
  EXPECT_EQ(envelope.contentType, "application/x-sentry-envelope");
  EXPECT_TRUE(envelope.auth.starts_with("Sentry sentry_version=7, sentry_client=")) << envelope.auth;
  EXPECT_TRUE(envelope.auth.ends_with("sentry_key=" + std::string(kMonitorKey))) << envelope.auth;

  const auto& event = envelope.Event();
  ASSERT_FALSE(event.empty());
  std::string eventId(event.at("event_id").as_string());
  EXPECT_EQ(eventId.size(), 32u);
  // npos here means that no character lies outside the lower-case hexadecimal digits.
  EXPECT_EQ(eventId.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(envelope.header.at("event_id").as_string(), eventId);
  EXPECT_EQ(envelope.items[0].header.at("type"), "event");
  EXPECT_TRUE(event.at("timestamp").is_string());
  EXPECT_EQ(event.at("platform"), "native");
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("release"), "v1.2.1");
  EXPECT_EQ(event.at("dist"), "desktop");
  EXPECT_EQ(event.at("environment"), "release");
  EXPECT_EQ(event.at("contexts").at("app.config"),
            boost::json::parse(R"({"ssl.enabled": true, "service.listen": "0.0.0.0:41214",
                                   "service.workingDirectory": "/home/player/ephemeral"})"));

  const auto& values = event.at("exception").at("values").as_array();
  // One root and two wraps make three values. The root leads, and each wrap's text contains the
  // text of its cause.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].at("value"), "bind: address already in use");
  EXPECT_EQ(values[1].at("value"), "listen tcp 0.0.0.0:41214: bind: address already in use");
  EXPECT_EQ(values[2].at("value"),
            "can not start assets proxy service: listen tcp 0.0.0.0:41214: bind: address already in use");
  for (const auto& value : values) {
    EXPECT_EQ(value.at("type"), "core::Error");
    EXPECT_EQ(value.at("mechanism").at("handled"), true);
    EXPECT_FALSE(value.as_object().contains("stacktrace")) << "a returned error has no stack to show";
  }
}

TEST_F(MonitorTest, PathPrefixOfTheDsnLeadsTheEndpoint) {
  EnvelopeReceiver receiver;
  // The prefix and the project id both end up in the request path; with the receiver's defaults
  // the path is "/api/42/envelope/", as checked above.
  Monitor monitor = start(receiver.Dsn(kMonitorKey, "/relay/eu", "7"));
  monitor.CaptureError(core::Error("boom"));
  ASSERT_TRUE(monitor.Flush(30s));
  auto got = receiver.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/relay/eu/api/7/envelope/");
}

TEST_F(MonitorTest, LaterContextsJoinAndReplaceEarlierOnes) {
  EnvelopeReceiver receiver;
  Monitor monitor = start(receiver.Dsn(kMonitorKey));
  Monitor copy = monitor;  // copies share one scope
  monitor.SetContext("app.config", {{"ssl.enabled", false}});
  copy.SetContext("app.runtime", {{"lifeSpan", "1s"}});
  // Setting a name again replaces that whole context, so "2s" is what the report shows. All of
  // this has to precede the capture, which copies the contexts at that moment.
  copy.SetContext("app.runtime", {{"lifeSpan", "2s"}});
  monitor.CaptureError(core::Error("first"));
  ASSERT_TRUE(monitor.Flush(30s));
  auto got = receiver.Received();
  ASSERT_EQ(got.size(), 1u);
  const auto& contexts = got[0].Event().at("contexts");
  EXPECT_EQ(contexts.at("app.config").at("ssl.enabled"), false);
  EXPECT_EQ(contexts.at("app.runtime").at("lifeSpan"), "2s");
}

TEST_F(MonitorTest, FlushWaitsAtMostItsLimitForAServerThatNeverAnswers) {
  // Leaves the delivery hanging, so that Flush can only end by its limit.
  EnvelopeReceiver silent(EnvelopeReceiver::Mode::kSilent);
  auto started = std::chrono::steady_clock::now();
  {
    // The only Monitor on this client, so the end of the block also ends the client.
    Monitor monitor = start(silent.Dsn(kMonitorKey));
    monitor.CaptureError(core::Error("unheard"));
    EXPECT_FALSE(monitor.Flush(300ms));
    // A generous bound: the limit is what matters, not the machine's speed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }  // letting go of the client aborts the hanging delivery instead of waiting for it
  // Measured again outside the block to include the time the client took to stop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  expectKeyNeverLogged();
}

TEST_F(MonitorTest, FullQueueDropsNewReportsAndSaysSoOnce) {
  EnvelopeReceiver silent(EnvelopeReceiver::Mode::kSilent);
  // With a capacity of 2, at most three of the ten reports are taken and at least seven are
  // dropped, yet one log line is expected for all of them.
  Monitor monitor = start(silent.Dsn(kMonitorKey), 2);
  // At most one report in flight and two waiting: the rest are dropped.
  for (int i = 0; i < 10; ++i) monitor.CaptureError(core::Error("report " + std::to_string(i)));
  // Read without a flush, which could not succeed here: the line is expected as soon as the
  // captures have returned.
  EXPECT_EQ(log_.Count("report queue is full"), 1u);
  expectKeyNeverLogged();
}

TEST_F(MonitorTest, UndeliverableReportsAreLoggedWithoutTheKey) {
  struct Case {
    const char* name;
    unsigned status;
    const char* logged;
  };
  const Case cases[] = {
      {"rejected", 403, "HTTP status 403"},
      {"server error", 500, "HTTP status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A log for each case, so that a count of 1 can't include lines of the previous one. It is
    // declared before the monitor and so destroyed after it.
    LogCapture caseLog;
    EnvelopeReceiver receiver(EnvelopeReceiver::Mode::kAnswer, c.status);
    auto monitor = Init({.dsn = receiver.Dsn(kMonitorKey), .log = caseLog.Sink()});
    ASSERT_TRUE(monitor);
    monitor->CaptureError(core::Error("refused"));
    // True although the server refused the report: a failed delivery counts as handled and leaves
    // nothing waiting.
    EXPECT_TRUE(monitor->Flush(30s));
    EXPECT_EQ(caseLog.Count(c.logged), 1u);
    for (const auto& line : caseLog.Lines()) EXPECT_EQ(line.find(kMonitorKey), std::string::npos) << line;
  }

  // Nobody listening at all.
  std::string dsn;
  {
    // Lives only to provide a DSN; once it is destroyed, that address has no listener.
    EnvelopeReceiver gone;
    dsn = gone.Dsn(kMonitorKey);
  }
  Monitor monitor = start(dsn);
  monitor.CaptureError(core::Error("nobody there"));
  EXPECT_TRUE(monitor.Flush(30s));
  EXPECT_EQ(log_.Count("sending report failed"), 1u);
  expectKeyNeverLogged();
}

TEST_F(MonitorTest, ProxyFromTheEnvironmentIsNotUsed) {
  EnvelopeReceiver receiver;
  // A proxy that does not exist: a client that used it could not deliver.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The variables stay set from before the start until after the flush, so a client reading them
  // at either moment would pick up the proxy.
  Monitor monitor = start(receiver.Dsn(kMonitorKey));
  monitor.CaptureError(core::Error("direct"));
  EXPECT_TRUE(monitor.Flush(30s));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(receiver.Received().size(), 1u);
}

TEST_F(MonitorTest, InvalidDsnIsAnInitialisationErrorWithoutTheKey) {
  auto monitor = Init({.dsn = "https://" + std::string(kMonitorKey) + "@sentry.example/not-a-project"});
  ASSERT_FALSE(monitor);
  // Init hands on the parser's error unchanged, so this is the text a caller would log.
  EXPECT_TRUE(monitor.error().Message().starts_with("invalid DSN"));
  EXPECT_EQ(monitor.error().Message().find(kMonitorKey), std::string::npos);
}

TEST_F(MonitorTest, InactiveMonitorDoesNothingAndNeverWaits) {
  Monitor monitor;
  EXPECT_FALSE(monitor.Active());
  monitor.SetContext("app.config", {{"ssl.enabled", true}});
  monitor.CaptureError(core::Error("nowhere"));
  monitor.CaptureFault("std::runtime_error", "nowhere", CurrentStack());
  // A limit this long would hang the test if an inactive Monitor waited at all.
  EXPECT_TRUE(monitor.Flush(24h));
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace monitoring
