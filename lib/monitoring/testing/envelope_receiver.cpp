#include "lib/monitoring/testing/envelope_receiver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <stdexcept>

namespace monitoring::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

std::string_view takeLine(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

void ParseEnvelope(std::string_view body, ReceivedEnvelope& out) {
  std::string_view rest = body;
  out.header = boost::json::parse(takeLine(rest)).as_object();
  while (!rest.empty()) {
    ReceivedItem item;
    item.header = boost::json::parse(takeLine(rest)).as_object();
    std::string_view payload;
    if (const auto* length = item.header.if_contains("length")) {
      auto n = static_cast<std::size_t>(length->to_number<std::uint64_t>());
      if (n > rest.size()) throw std::runtime_error("envelope item longer than the body");
      payload = rest.substr(0, n);
      rest.remove_prefix(n);
      if (!rest.empty()) {
        if (rest.front() != '\n') throw std::runtime_error("envelope item not followed by a newline");
        rest.remove_prefix(1);
      }
    } else {
      payload = takeLine(rest);
    }
    item.payload = boost::json::parse(payload);
    out.items.push_back(std::move(item));
  }
}

const boost::json::object& ReceivedEnvelope::Event() const {
  static const boost::json::object empty;
  for (const auto& item : items) {
    if (item.header.contains("type") && item.header.at("type") == "event" && item.payload.is_object()) {
      return item.payload.as_object();
    }
  }
  return empty;
}

EnvelopeReceiver::EnvelopeReceiver(Mode mode, unsigned status, std::uint16_t port)
    : status_(status), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
  port_ = acceptor_.local_endpoint().port();
  if (mode == Mode::kAnswer) {
    auto serve = [this](tcp::socket socket) -> asio::awaitable<void> {
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto request = parser.release();
        ReceivedEnvelope envelope;
        envelope.method = std::string(request.method_string());
        envelope.target = std::string(request.target());
        envelope.auth = std::string(request["X-Sentry-Auth"]);
        envelope.contentType = std::string(request[http::field::content_type]);
        envelope.body = request.body();
        unsigned status = status_;
        try {
          ParseEnvelope(envelope.body, envelope);
        } catch (const std::exception& e) {
          envelope.parseError = e.what();
          status = 400;
        }
        std::string id;
        if (const auto* eventId = envelope.header.if_contains("event_id"); eventId && eventId->is_string()) {
          id = std::string(eventId->as_string());
        }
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
