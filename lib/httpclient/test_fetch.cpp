/*
 * Blocks the calling thread on a promise that the transport's callback fulfils, then joins the
 * collected body to the response.
 */
#include "lib/httpclient/test_fetch.hpp"

#include <future>
#include <memory>

namespace httpclient::testing {

core::Result<Response> FetchOnce(Transport& transport, const std::string& uri) {
  auto url = Url::Parse(uri);
  if (!url) return std::unexpected(url.error());
  auto body = std::make_shared<BodyCollector>();
  std::promise<Transport::Outcome> ended;
  transport.StartRoundTrip(
      core::Context::Background(), *url, body, {},
      [&ended](Transport::Outcome outcome) { ended.set_value(std::move(outcome)); });
  auto outcome = ended.get_future().get();
  if (!outcome) return std::unexpected(outcome.error());
  // The outer result fails before the head, the inner one after it; only a success gets the body.
  if (*outcome) (*outcome)->body = body->Take();
  return *outcome;
}

}  // namespace httpclient::testing
