#include "lib/httpclient/client.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "lib/core/plainlog.hpp"
#include "lib/httpclient/dns_cache.hpp"
#include "lib/httpclient/retry.hpp"
#include "lib/httpclient/transport.hpp"

namespace httpclient {
namespace {

// The process-wide pieces, made on first use (the user-agent text is another
// module's static, so it cannot be read during static initialisation) and
// never closed: the pool's thread must not race static destruction at exit.
DnsCache& defaultDnsCache() {
  static auto* cache = new DnsCache();
  return *cache;
}

Transport& defaultTransport() {
  static auto* transport = new Transport(defaultDnsCache(), TransportSettings{
                                                                .userAgent = "assets-proxy/" + config::VERSION,
                                                            });
  return *transport;
}

// One Get: its attempts, and the timer between them. Each step runs on the
// caller's executor; the round trips report from the pool's thread and are
// posted back.
class GetOperation : public std::enable_shared_from_this<GetOperation> {
 public:
  GetOperation(boost::asio::any_io_executor executor, core::ContextPtr ctx, core::Result<Url> url,
               std::shared_ptr<BodySink> sink, GetOptions options, GetDone done)
      : executor_(executor),
        working_(boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)),
        timer_(executor),
        ctx_(std::move(ctx)),
        url_(std::move(url)),
        sink_(std::move(sink)),
        options_(std::move(options)),
        done_(std::move(done)) {}

  void Attempt() {
    if (auto err = ctx_->Err()) return failed(*err);
    if (!url_) return failed(url_.error());
    defaultTransport().StartRoundTrip(
        ctx_, *url_, sink_, options_,
        [self = shared_from_this()](Transport::Outcome outcome) mutable {
          auto& executor = self->executor_;
          boost::asio::post(executor, [self = std::move(self), outcome = std::move(outcome)]() mutable {
            if (!outcome) return self->failed(outcome.error());
            self->done_(std::move(*outcome));
          });
        });
  }

 private:
  void failed(const core::Error& failure) {
    auto wait = logFailedAttempt(attempt_, failure);
    ++attempt_;
    timer_.expires_after(wait);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
      if (self->attempt_ == maxRetrials) return self->done_(std::unexpected(gaveUpError()));
      self->Attempt();
    });
  }

  boost::asio::any_io_executor executor_;
  // Keeps the caller's loop running while the pool's thread has the request.
  boost::asio::any_io_executor working_;
  boost::asio::steady_timer timer_;
  core::ContextPtr ctx_;
  core::Result<Url> url_;
  std::shared_ptr<BodySink> sink_;
  GetOptions options_;
  GetDone done_;
  int attempt_ = 0;
};

core::Result<Response> getBlocking(const core::ContextPtr& ctx, core::Result<Url> url) {
  boost::asio::io_context io;
  auto body = std::make_shared<BodyCollector>();
  std::optional<core::Result<Response>> result;
  auto op =
      std::make_shared<GetOperation>(io.get_executor(), ctx, std::move(url), body, GetOptions{},
                                     [&](core::Result<Response> r) { result = std::move(r); });
  boost::asio::post(io, [op = std::move(op)] { op->Attempt(); });
  io.run();
  if (*result) (*result)->body = body->Take();
  return std::move(*result);
}

}  // namespace

boost::asio::any_io_executor FetchExecutor() { return defaultTransport().Executor(); }

std::string formatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

std::chrono::milliseconds logFailedAttempt(int attempt, const core::Error& failure) {
  auto wait = retrialBaseWaitTime * (1 << attempt);
  core::plainlog::Printf("HTTP Request failed. attempt: {}; failure: {}; waiting {}...", attempt + 1,
                         failure.Message(), formatDuration(wait));
  return wait;
}

core::Error gaveUpError() {
  return core::Error(fmt::format("HTTP request failed. gave up after {} attempts.", maxRetrials));
}

void AsyncGet(boost::asio::any_io_executor executor, core::ContextPtr ctx, core::Result<Url> url,
              std::shared_ptr<BodySink> sink, GetOptions options, GetDone done) {
  auto op = std::make_shared<GetOperation>(executor, std::move(ctx), std::move(url),
                                           std::move(sink), std::move(options), std::move(done));
  // From a thread of the caller's executor (a coroutine awaiting the fetch)
  // the first attempt starts at once, without a hop through its queue; `done`
  // still never runs before this returns, since every outcome is posted.
  boost::asio::dispatch(executor, [op] { op->Attempt(); });
}

void AsyncGet(boost::asio::any_io_executor executor, core::ContextPtr ctx, std::string_view uri,
              std::shared_ptr<BodySink> sink, GetOptions options, GetDone done) {
  AsyncGet(std::move(executor), std::move(ctx), Url::Parse(uri), std::move(sink),
           std::move(options), std::move(done));
}

core::Result<Response> Get(const core::ContextPtr& ctx, const Url& url) {
  return getBlocking(ctx, url);
}

core::Result<Response> Get(const core::ContextPtr& ctx, std::string_view uri) {
  return getBlocking(ctx, Url::Parse(uri));
}

}  // namespace httpclient
