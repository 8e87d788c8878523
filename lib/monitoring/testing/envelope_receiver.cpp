/*
 * Runs a small HTTP server on its own thread and keeps each posted envelope for a test to inspect.
 * A request goes from the connection coroutine to ReadEnvelope, which reads the body twice, once
 * strictly and once with the SDK, and then to record, which stores it under the mutex and wakes
 * waiting threads. WaitFor and Received hand out copies, so the test thread never touches the
 * stored list without the lock.
 */
#include "lib/monitoring/testing/envelope_receiver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <stdexcept>

#include "lib/monitoring/testing/sentry_sdk_reader.hpp"

namespace monitoring::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Cuts the first line off `rest` and returns it without its newline: "a\nb" gives "a" and leaves
// "b". Without a newline the whole text is the line and `rest` becomes empty, which is what ends
// the loop in ParseEnvelope.
std::string_view takeLine(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// Every member that the envelope holds reads the same in `sdk`, which may
// add defaults of its own (an item's content_type).
bool sameMembers(const boost::json::object& strict, const boost::json::object& sdk) {
  // Runs over the strict side only, so extra members in `sdk` pass, while a missing or changed one
  // fails.
  for (const auto& [name, value] : strict) {
    const auto* read = sdk.if_contains(name);
    if (read == nullptr || *read != value) return false;
  }
  return true;
}

}  // namespace

// Fills only the header and items of `out`. A throw midway leaves there whatever was read before
// it.
void ParseEnvelope(std::string_view body, ReceivedEnvelope& out) {
  std::string_view rest = body;
  out.header = boost::json::parse(takeLine(rest)).as_object();
  while (!rest.empty()) {
    ReceivedItem item;
    item.header = boost::json::parse(takeLine(rest)).as_object();
    std::string_view payload;
    if (const auto* length = item.header.if_contains("length")) {
      auto n = static_cast<std::size_t>(length->to_number<std::uint64_t>());
      // Checked before substr, which would silently shorten the payload. With 18 bytes left, a
      // length of 90 throws, while 17 takes the payload and leaves its newline.
      if (n > rest.size()) throw std::runtime_error("envelope item longer than the body");
      payload = rest.substr(0, n);
      rest.remove_prefix(n);
      // The newline may be missing after the last item, where the body simply ends.
      if (!rest.empty()) {
        if (rest.front() != '\n') throw std::runtime_error("envelope item not followed by a newline");
        rest.remove_prefix(1);
      }
    } else {
      // Without a length the payload runs to the next newline, so it cannot contain one.
      payload = takeLine(rest);
    }
    item.payload = boost::json::parse(payload);
    out.items.push_back(std::move(item));
  }
}

void ReadEnvelope(ReceivedEnvelope& out) {
  ReceivedEnvelope strict;
  try {
    ParseEnvelope(out.body, strict);
  } catch (const std::exception& e) {
    // Not final: the SDK still reads the body, so `out` is filled even when the strict reading
    // failed.
    out.parseError = e.what();
  }
  auto sdk = ReadWithSentrySdk(out.body);
  if (!sdk) {
    // A refusal by the SDK replaces the strict error, and header, items and event are left as they
    // were.
    out.parseError = sdk.error().Message();
    return;
  }
  out.header = sdk->at("headers").as_object();
  for (const auto& item : sdk->at("items").as_array()) {
    out.items.push_back({.header = item.at("headers").as_object(), .payload = item.at("payload")});
  }
  out.event = sdk->at("event");
  // After a strict error `strict` may be half filled, and comparing it would hide the real
  // message.
  if (!out.parseError.empty()) return;
  bool same = sameMembers(strict.header, out.header) && strict.items.size() == out.items.size();
  for (std::size_t i = 0; same && i < out.items.size(); ++i) {
    same = sameMembers(strict.items[i].header, out.items[i].header) &&
           strict.items[i].payload == out.items[i].payload;
  }
  if (!same) out.parseError = "Sentry's parser reads the envelope differently";
}

// The static empty object gives the returned reference something lasting to point to when the
// event is not an object.
const boost::json::object& ReceivedEnvelope::Event() const {
  static const boost::json::object empty;
  return event.is_object() ? event.as_object() : empty;
}

// The acceptor is already listening when the constructor body starts, so clients can connect as
// soon as the constructor returns. In silent mode io_ has no work and run() returns at once, but
// the open acceptor keeps the port listening.
EnvelopeReceiver::EnvelopeReceiver(Mode mode, unsigned status, std::uint16_t port)
    : status_(status), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
  port_ = acceptor_.local_endpoint().port();
  if (mode == Mode::kAnswer) {
    auto serve = [this](tcp::socket socket) -> asio::awaitable<void> {
      // Lives as long as the connection, because a read may take in bytes of the next request,
      // which the next round needs.
      boost::beast::flat_buffer buffer;
      for (;;) {
        // A parser handles one message, so each request gets a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        // Also the normal way out when the client closes the connection. A body over the limit
        // ends here too, unrecorded.
        if (ec) co_return;
        auto request = parser.release();
        ReceivedEnvelope envelope;
        envelope.method = std::string(request.method_string());
        envelope.target = std::string(request.target());
        envelope.auth = std::string(request["X-Sentry-Auth"]);
        envelope.contentType = std::string(request[http::field::content_type]);
        envelope.body = request.body();
        ReadEnvelope(envelope);
        unsigned status = envelope.parseError.empty() ? status_ : 400;
        std::string id;
        // Copied out now because the envelope is moved into record below.
        if (const auto* eventId = envelope.header.if_contains("event_id"); eventId && eventId->is_string()) {
          id = std::string(eventId->as_string());
        }
        // Recorded before the answer is written, so a client that has its answer can count on
        // Received() holding the envelope.
        record(std::move(envelope));

        http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = "{\"id\":\"" + id + "\"}";
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        auto [wec, wn] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
        if (wec || !request.keep_alive()) co_return;
      }
    };
    asio::co_spawn(
        io_,
        [this, serve]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
          }
        },
        asio::detached);
  }
  thread_ = std::thread([this] { io_.run(); });
}

// The thread uses the other members, so it must be joined before they are destroyed. stop() makes
// run() return even while an accept or read is pending.
EnvelopeReceiver::~EnvelopeReceiver() {
  io_.stop();
  thread_.join();
}

std::string EnvelopeReceiver::Dsn(std::string_view key, std::string_view prefix,
                                  std::string_view project) const {
  return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(port_) + std::string(prefix) + "/" +
         std::string(project);
}

void EnvelopeReceiver::record(ReceivedEnvelope envelope) {
  std::lock_guard lock(mu_);
  received_.push_back(std::move(envelope));
  arrived_.notify_all();
}

// `count` is the total since construction, not since the last call. On a timeout the result is
// shorter than `count`, so callers must check its size.
std::vector<ReceivedEnvelope> EnvelopeReceiver::WaitFor(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  return received_;
}

std::vector<ReceivedEnvelope> EnvelopeReceiver::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace monitoring::testing
