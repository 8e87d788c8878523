#pragma once
// A Sentry stand-in on 127.0.0.1 for tests: it records every envelope that
// is posted to it, or, in silent mode, never answers at all (connections
// wait in the listen queue), like a monitoring server that hangs. What it
// records is what Sentry's own parser reads from each envelope.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace monitoring::testing {

struct ReceivedItem {
  boost::json::object header;
  boost::json::value payload;
};

struct ReceivedEnvelope {
  std::string method;
  std::string target;
  std::string auth;         // the X-Sentry-Auth header
  std::string contentType;
  std::string body;         // as received
  // The envelope header, the items and the event, as Sentry's parser read them.
  boost::json::object header;
  std::vector<ReceivedItem> items;
  boost::json::value event;
  // Set when Sentry's parser refuses the body, when the body breaks the
  // envelope format in a way that parser forgives, or when the two readings
  // differ.
  std::string parseError;

  // The event that Sentry's parser found; an empty object when there is none.
  const boost::json::object& Event() const;
};

class EnvelopeReceiver {
 public:
  enum class Mode { kAnswer, kSilent };

  // Answers each request with `status` in kAnswer mode. Port 0 takes any
  // free port; a program whose DSN was fixed at build time needs its port.
  explicit EnvelopeReceiver(Mode mode = Mode::kAnswer, unsigned status = 200, std::uint16_t port = 0);
  ~EnvelopeReceiver();
  EnvelopeReceiver(const EnvelopeReceiver&) = delete;
  EnvelopeReceiver& operator=(const EnvelopeReceiver&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://<key>@127.0.0.1:<port><prefix>/<project>"
  std::string Dsn(std::string_view key, std::string_view prefix = "", std::string_view project = "42") const;

  // Waits until at least `count` envelopes arrived or `limit` passed; returns
  // all envelopes received so far.
  std::vector<ReceivedEnvelope> WaitFor(std::size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<ReceivedEnvelope> Received();

 private:
  void record(ReceivedEnvelope envelope);

  const unsigned status_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<ReceivedEnvelope> received_;
  std::thread thread_;
};

// Splits an envelope body into its header and items by the letter of the
// envelope format; throws on malformed input.
void ParseEnvelope(std::string_view body, ReceivedEnvelope& out);

// Fills `out`'s header, items, event and parseError from `out.body`.
void ReadEnvelope(ReceivedEnvelope& out);

}  // namespace monitoring::testing
