#include "lib/httpclient/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <optional>
#include <utility>

#include "lib/httpclient/connection.hpp"
#include "lib/httpclient/public_address.hpp"
#include "lib/httpclient/response_reader.hpp"

namespace httpclient {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// What one read of a response takes: enough for a whole head and a small
// body, and, once the head announces a larger body, more, so that it
// arrives in a few reads and sink calls. A plain connection's reads that
// must be parsed take the most at once: they go into the shared room.
constexpr std::size_t kHeadReadBytes = 64 * 1024;
constexpr std::size_t kBodyReadBytes = 256 * 1024;

// The bytes read from a connection for one response; those from `parsed`
// to `filled` are not parsed yet.
struct ReadBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
  std::size_t parsed = 0;
  std::size_t filled = 0;

  std::string_view Unparsed() const { return {bytes.get() + parsed, filled - parsed}; }
  asio::mutable_buffer Free() { return asio::buffer(bytes.get() + filled, capacity - filled); }
  // Room for `size` bytes, the unparsed ones moved to the front.
  void Reserve(std::size_t size) {
    if (size > capacity) {
      auto larger = std::make_unique_for_overwrite<char[]>(size);
      if (filled > parsed) std::memcpy(larger.get(), bytes.get() + parsed, filled - parsed);
      bytes = std::move(larger);
      capacity = size;
    } else if (parsed > 0 && filled > parsed) {
      std::memmove(bytes.get(), bytes.get() + parsed, filled - parsed);
    }
    filled -= parsed;
    parsed = 0;
  }
};

// Feeds `bytes` to `reader` for as long as it takes some; how many it took.
core::Result<std::size_t> feedAll(ResponseReader& reader, std::string_view bytes) {
  std::size_t usedAll = 0;
  while (usedAll < bytes.size() && !reader.Done()) {
    auto used = reader.Feed(bytes.substr(usedAll));
    if (!used) return used;
    if (*used == 0) break;
    usedAll += *used;
  }
  return usedAll;
}

core::Error requestError(const Url& url, std::string_view what) {
  return core::Error("Get \"" + url.String() + "\": " + std::string(what));
}

// The request line and fields: the Host field names the port only when it
// is not the scheme's own.
std::string requestText(const Url& url, const std::string& userAgent) {
  const std::string port = url.EffectivePort();
  const bool schemePort =
      (url.scheme == "http" && port == "80") || (url.scheme == "https" && port == "443");
  std::string text = "GET " + url.RequestTarget() + " HTTP/1.1\r\nHost: " + url.HostForUrl();
  if (!schemePort) text += ":" + port;
  text += "\r\nUser-Agent: " + userAgent + "\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n\r\n";
  return text;
}

// Where a redirect leads: its Location resolved against the URL that gave
// it by libcurl's URL parser (relative references merged, dot segments kept
// as written, any scheme accepted here and judged by the next hop).
core::Result<std::string> redirectTarget(const Url& from, const std::string& location) {
  CURLU* url = curl_url();
  if (url == nullptr) return core::Fail("out of memory");
  const std::string base = from.String();
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(url, CURLUPART_URL, location.c_str(),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS);
  }
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_URL, &text, 0);
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) return core::Fail(curl_url_strerror(rc));
  std::string target = text;
  curl_free(text);
  return target;
}

}  // namespace

// One request, redirects and all.
struct Transport::RoundTrip {
  core::ContextPtr ctx;
  Url url;  // the current hop's
  int redirects = 0;
  Clock::time_point deadline;
  std::shared_ptr<BodySink> sink;
  std::string redirectTrustedDomain;
  Done done;

  void Fail(std::string_view what) { done(std::unexpected(requestError(url, what))); }
};

// One request of a round trip and its answer, on the pool's thread.
struct Transport::Hop {
  Hop(asio::io_context& io, std::shared_ptr<RoundTrip> roundTrip, Addresses dialed)
      : trip(std::move(roundTrip)),
        addresses(std::move(dialed)),
        key(trip->url.scheme + "://" + trip->url.HostForUrl() + ":" + trip->url.EffectivePort()),
        slotWait(io),
        deadline(io),
        phaseTimer(io) {}

  // Ends what the hop waits for; the first reason given is the one reported.
  void Stop(core::Error why) {
    if (stopped) return;
    stopped = std::move(why);
    slotWait.cancel();
    if (conn) conn->Cancel();
  }
  bool HeadComplete() const { return reader && reader->HeadComplete(); }

  std::shared_ptr<RoundTrip> trip;
  Addresses addresses;
  std::string key;                // the server, as connections name it
  asio::steady_timer slotWait;    // while waiting for a connection
  asio::steady_timer deadline;    // the round trip's whole time
  asio::steady_timer phaseTimer;  // the TLS handshake, then awaiting the head
  ConnectionPtr conn;             // while it uses one
  // What release handed over while the hop waited: a connection, or a slot
  // for a new one.
  ConnectionPtr handed;
  bool granted = false;
  std::optional<ResponseReader> reader;
  ReadBuffer buffer;
  std::optional<core::Error> stopped;
  std::optional<std::uint64_t> watch;  // the context's callback
};

Transport::Transport(DnsCache& dns, TransportSettings settings)
    : dns_(dns),
      settings_(std::move(settings)),
      tls_(asio::ssl::context::tls_client),
      working_(io_.get_executor()),
      idleSweep_(io_) {
  tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  tls_.set_default_verify_paths();
  thread_ = std::thread([this] { io_.run(); });
}

// Posting the stop allocates; should that fail, std::terminate ends the
// process, which is sound for a client that cannot stop its exchanges.
// NOLINTNEXTLINE(bugprone-exception-escape)
Transport::~Transport() {
  asio::post(io_, [this] { stopAll(); });
  working_.reset();
  thread_.join();
}

void Transport::stopAll() {
  stopping_ = true;
  idleSweep_.cancel();
  for (Hop* hop : active_) hop->Stop(core::Error("upstream client closed"));
  for (auto& [key, slot] : hosts_) {
    for (auto& conn : slot.idle) conn->Close();
    slot.open -= static_cast<long>(slot.idle.size());
    slot.idle.clear();
  }
  idleCount_ = 0;
}

void Transport::StartRoundTrip(core::ContextPtr ctx, const Url& url, std::shared_ptr<BodySink> sink,
                               const GetOptions& options, Done done) {
  auto trip = std::make_shared<RoundTrip>();
  trip->ctx = std::move(ctx);
  trip->url = url;
  trip->deadline = Clock::now() + settings_.requestTimeout;
  trip->sink = std::move(sink);
  trip->redirectTrustedDomain = options.redirectTrustedDomain;
  trip->done = std::move(done);
  startHop(std::move(trip));
}

void Transport::startHop(std::shared_ptr<RoundTrip> trip) {
  if (auto err = trip->ctx->Err()) return trip->done(std::unexpected(*err));
  const Url& url = trip->url;
  if (url.scheme != "http" && url.scheme != "https") {
    return trip->Fail("unsupported protocol scheme \"" + url.scheme + "\"");
  }
  if (Clock::now() >= trip->deadline)
    return trip->Fail("context deadline exceeded (Client.Timeout exceeded)");

  // A redirect out of the trusted domain may not lead to a private address;
  // the addresses judged are exactly the ones dialed.
  const bool screened = trip->redirects > 0 && !trip->redirectTrustedDomain.empty() &&
                        !HostUnderDomain(url.host, trip->redirectTrustedDomain);
  auto refused = [screened](const Addresses& addresses) {
    return screened &&
           std::ranges::any_of(addresses, [](const std::string& a) { return !IsPublicAddress(a); });
  };
  auto dial = [this](std::shared_ptr<RoundTrip> trip, Addresses addresses) {
    auto hop = std::make_shared<Hop>(io_, std::move(trip), std::move(addresses));
    asio::co_spawn(io_, exchange(std::move(hop)), [](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
    });
  };
  if (IsIpAddress(url.host)) {
    if (refused({url.host})) return trip->Fail("redirect to a non-public address refused");
    return dial(std::move(trip), Addresses{url.host});
  }
  // Names are resolved through the process's DNS cache; the addresses are
  // dialed in the cache's order as dialer.hpp says.
  const std::string host = url.host;
  dns_.LookupAsync(
      host, [trip = std::move(trip), refused, dial](core::Result<Addresses> addresses) mutable {
        if (auto err = trip->ctx->Err()) return trip->done(std::unexpected(*err));
        if (!addresses) return trip->Fail("dial tcp: " + addresses.error().Message());
        if (refused(*addresses)) return trip->Fail("redirect to a non-public address refused");
        dial(std::move(trip), std::move(*addresses));
      });
}

asio::awaitable<void> Transport::exchange(std::shared_ptr<Hop> hop) {
  RoundTrip& trip = *hop->trip;
  active_.insert(hop.get());
  if (stopping_) hop->Stop(core::Error("upstream client closed"));
  const std::weak_ptr<Hop> weak = hop;
  hop->watch = trip.ctx->OnDone([this, weak, ctx = trip.ctx.get()] {
    asio::post(io_, [weak, ctx] {
      if (auto hop = weak.lock()) hop->Stop(ctx->Err().value_or(core::Context::ErrCanceled()));
    });
  });
  hop->deadline.expires_at(trip.deadline);
  hop->deadline.async_wait([weak](error_code ec) {
    auto hop = weak.lock();
    if (ec || !hop) return;
    hop->Stop(core::Error(
        hop->HeadComplete()
            ? "context deadline exceeded (Client.Timeout exceeded while reading body)"
            : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
  });

  core::Status status;
  for (bool fresh = false;; fresh = true) {
    auto acquired = co_await acquire(*hop, fresh);
    if (!acquired) {
      status = std::unexpected(acquired.error());
      break;
    }
    hop->conn = std::move(*acquired);
    status = co_await converse(hop);
    const Connection& conn = *hop->conn;
    // A server may close an idle connection just as it is reused; the
    // request then never reached it and goes again on a new connection.
    const bool again =
        !status && !hop->stopped && conn.reused && hop->reader && !hop->reader->GotSome();
    // Bytes past the answer's end would be taken for the next one's.
    const bool reusable = status && !hop->stopped && hop->reader->KeepAlive() &&
                          hop->buffer.Unparsed().empty() && !hop->conn->HasUnreadBytes();
    release(std::move(hop->conn), reusable);
    if (!again) break;
    hop->reader.reset();
    hop->buffer = {};
  }
  hop->phaseTimer.cancel();
  hop->deadline.cancel();
  if (hop->watch) trip.ctx->RemoveCallback(*hop->watch);
  active_.erase(hop.get());
  endHop(*hop, std::move(status));
}

asio::awaitable<core::Status> Transport::converse(const std::shared_ptr<Hop>& hop) {
  const Url& url = hop->trip->url;
  Connection& conn = *hop->conn;
  const std::weak_ptr<Hop> weak = hop;
  auto stopped = [&] { return std::unexpected(*hop->stopped); };
  if (!conn.connected) {
    const auto port = static_cast<std::uint16_t>(std::stoi(url.EffectivePort()));
    // Dialing has no limit of its own: each address gets a share of the
    // request's time (dialer.hpp).
    auto dialed = co_await conn.Dial(hop->addresses, port, hop->trip->deadline);
    if (hop->stopped) co_return stopped();
    if (!dialed) co_return dialed;
    if (url.scheme == "https") {
      hop->phaseTimer.expires_after(settings_.tlsHandshakeTimeout);
      hop->phaseTimer.async_wait([weak](error_code ec) {
        auto hop = weak.lock();
        if (ec || !hop) return;
        hop->Stop(core::Error("net/http: TLS handshake timeout"));
      });
      auto shaken = co_await conn.Handshake(tls_, url.host);
      hop->phaseTimer.cancel();
      if (hop->stopped) co_return stopped();
      if (!shaken) co_return shaken;
    }
    conn.connected = true;
  }
  if (hop->stopped) co_return stopped();

  const std::string request = requestText(url, settings_.userAgent);
  error_code ec;
  co_await conn.Write(asio::buffer(request), ec);
  if (hop->stopped) co_return stopped();
  if (ec) co_return core::Fail("write: " + ec.message());
  // The head must arrive within its time-out of the request being written.
  hop->phaseTimer.expires_after(settings_.responseHeaderTimeout);
  hop->phaseTimer.async_wait([weak](error_code ec) {
    auto hop = weak.lock();
    if (ec || !hop || hop->HeadComplete()) return;
    hop->Stop(core::Error("timeout awaiting response headers"));
  });

  ResponseReader& reader = hop->reader.emplace(*hop->trip->sink);
  ReadBuffer& buffer = hop->buffer;
  const bool readNow = conn.ReadsWithoutWaiting();
  if (!readNow) buffer.Reserve(kHeadReadBytes);
  // The answer has not arrived as the request leaves: its first read waits
  // for it rather than try and find nothing.
  bool arrived = !readNow;
  bool ended = false;
  for (;;) {
    auto used = feedAll(reader, buffer.Unparsed());
    if (!used) co_return std::unexpected(used.error());
    buffer.parsed += *used;
    if (reader.Done()) co_return core::Status{};
    if (ended) co_return reader.End();
    if (!std::exchange(arrived, true)) {
      co_await conn.WaitReadable(ec);
      if (hop->stopped) co_return stopped();
      if (ec) co_return core::Fail("read: " + ec.message());
    }
    // A body of announced length goes from the connection straight into its
    // sink's room, without passing through this buffer; over a plain
    // connection, any bytes the sink does not take in place go through the
    // shared room.
    std::span<char> room;
    bool inSharedRoom = false;
    if (buffer.Unparsed().empty()) {
      auto offered = reader.Room(readNow);
      if (!offered) co_return std::unexpected(offered.error());
      room = *offered;
      if (room.empty() && readNow) {
        if (!sharedReadRoom_)
          sharedReadRoom_ = std::make_unique_for_overwrite<char[]>(kBodyReadBytes);
        room = std::span<char>(sharedReadRoom_.get(), kBodyReadBytes);
        inSharedRoom = true;
      }
    }
    if (room.empty()) {
      const bool largeBody =
          reader.HeadComplete() && reader.Head().contentLength.value_or(kBodyReadBytes) >
                                       static_cast<std::int64_t>(kHeadReadBytes);
      buffer.Reserve(largeBody ? kBodyReadBytes : kHeadReadBytes);
      // Only a line longer than the whole buffer can fill it unparsed.
      if (buffer.filled == buffer.capacity) co_return core::Fail("response line too long");
    }
    std::size_t read = 0;
    if (!room.empty() && readNow) {
      // The room is lent only while bytes are there to fill it: nothing has
      // arrived, so wait, and ask for room again once something has.
      read = conn.ReadNow(asio::buffer(room.data(), room.size()), ec);
      if (ec == asio::error::would_block) {
        co_await conn.WaitReadable(ec);
        if (hop->stopped) co_return stopped();
        if (ec) co_return core::Fail("read: " + ec.message());
        continue;
      }
    } else {
      read = co_await conn.ReadSome(
          room.empty() ? buffer.Free() : asio::buffer(room.data(), room.size()), ec);
    }
    if (hop->stopped) co_return stopped();
    if (inSharedRoom) {
      const std::string_view bytes(room.data(), read);
      auto fed = feedAll(reader, bytes);
      if (!fed) co_return std::unexpected(fed.error());
      // What could not be parsed yet (a head or chunk line cut short), or
      // came past the answer, waits in the exchange's own buffer.
      const std::string_view rest = bytes.substr(*fed);
      if (!rest.empty()) {
        buffer.Reserve(std::max(kHeadReadBytes, rest.size()));
        std::memcpy(buffer.Free().data(), rest.data(), rest.size());
        buffer.filled += rest.size();
      }
    } else if (room.empty()) {
      buffer.filled += read;
    } else if (read > 0) {
      if (auto placed = reader.Placed(read); !placed) co_return placed;
    }
    // Over TLS only a close_notify ends the stream: a connection that just
    // closes (stream_truncated) may have been cut by anyone on the way, so
    // a body that runs to the close is not taken as whole then.
    if (ec == asio::error::eof) {
      ended = true;
    } else if (ec) {
      co_return core::Fail("read: " + ec.message());
    }
  }
}

void Transport::endHop(Hop& hop, core::Status status) {
  std::shared_ptr<RoundTrip> trip = hop.trip;
  const bool headComplete = hop.HeadComplete();
  auto fail = [&](const core::Error& err) {
    if (headComplete) return trip->done(core::Result<Response>(std::unexpected(err)));
    trip->done(std::unexpected(err));
  };
  if (!status) {
    if (trip->ctx->Done())
      return trip->done(std::unexpected(trip->ctx->Err().value_or(core::Context::ErrCanceled())));
    return fail(requestError(trip->url, status.error().Message()));
  }
  auto response = hop.reader->Finish();
  if (!response) return fail(requestError(trip->url, response.error().Message()));
  if (!hop.reader->IsFollowedRedirect())
    return trip->done(core::Result<Response>(std::move(*response)));
  if (trip->redirects == settings_.maxRedirects) {
    return trip->Fail("stopped after " + std::to_string(settings_.maxRedirects) + " redirects");
  }
  auto target = redirectTarget(trip->url, response->header.at("Location").front());
  if (!target) return trip->Fail("failed to follow redirect: " + target.error().Message());
  auto next = Url::Parse(*target);
  if (!next) return trip->Fail("failed to follow redirect: " + next.error().Message());
  trip->url = std::move(*next);
  ++trip->redirects;
  startHop(std::move(trip));
}

asio::awaitable<core::Result<Transport::ConnectionPtr>> Transport::acquire(Hop& hop, bool fresh) {
  HostSlot& slot = hosts_[hop.key];
  for (;;) {
    if (hop.stopped) co_return std::unexpected(*hop.stopped);
    while (!fresh && !slot.idle.empty()) {
      ConnectionPtr conn = std::move(slot.idle.back());
      slot.idle.pop_back();
      --idleCount_;
      conn->StopWatching();
      if (Clock::now() - conn->idleSince < settings_.idleConnTimeout) {
        conn->reused = true;
        co_return conn;
      }
      conn->Close();
      --slot.open;
    }
    // A new connection is wanted: an idle one gives up its place if need be.
    if (slot.open >= settings_.maxConnsPerHost && !slot.idle.empty()) dropIdle(slot.idle.front());
    if (slot.open < settings_.maxConnsPerHost) {
      ++slot.open;
      co_return std::make_shared<Connection>(io_.get_executor(), hop.key);
    }
    slot.waiting.push_back(&hop);
    hop.slotWait.expires_at(Clock::time_point::max());
    error_code ec;
    co_await hop.slotWait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(slot.waiting, &hop);
    if (hop.handed) {
      ConnectionPtr conn = std::move(hop.handed);
      if (hop.stopped) {
        release(std::move(conn), true);
        continue;
      }
      conn->reused = true;
      co_return conn;
    }
    if (std::exchange(hop.granted, false)) {
      // The slot is counted already.
      if (hop.stopped) {
        --slot.open;
        grantNext(slot);
        continue;
      }
      co_return std::make_shared<Connection>(io_.get_executor(), hop.key);
    }
  }
}

void Transport::grantNext(HostSlot& slot) {
  if (slot.waiting.empty()) return;
  Hop* next = slot.waiting.front();
  slot.waiting.pop_front();
  ++slot.open;
  next->granted = true;
  next->slotWait.cancel();
}

void Transport::release(ConnectionPtr conn, bool reusable) {
  HostSlot& slot = hosts_[conn->Key()];
  if (!reusable || stopping_) {
    conn->Close();
    --slot.open;
    return grantNext(slot);
  }
  if (!slot.waiting.empty()) {
    Hop* next = slot.waiting.front();
    slot.waiting.pop_front();
    next->handed = std::move(conn);
    next->slotWait.cancel();
    return;
  }
  conn->idleSince = Clock::now();
  conn->WatchWhileIdle([this, weak = std::weak_ptr<Connection>(conn)] {
    if (auto dropped = weak.lock()) dropIdle(dropped);
  });
  slot.idle.push_back(std::move(conn));
  ++idleCount_;
  if (slot.idle.size() > settings_.maxIdleConnsPerHost) dropIdle(slot.idle.front());
  if (idleCount_ > settings_.maxIdleConns) closeOldestIdle();
  if (!sweeping_) sweepIdleAt(Clock::now() + settings_.idleConnTimeout);
}

void Transport::sweepIdleAt(Clock::time_point when) {
  sweeping_ = true;
  idleSweep_.expires_at(when);
  idleSweep_.async_wait([this](error_code ec) {
    sweeping_ = false;
    if (!ec && !stopping_) sweepIdle();
  });
}

void Transport::sweepIdle() {
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto& [key, slot] : hosts_) {
    // Each host's idle connections are oldest first.
    while (!slot.idle.empty() && now - slot.idle.front()->idleSince >= settings_.idleConnTimeout) {
      dropIdle(slot.idle.front());
    }
    if (slot.idle.empty()) continue;
    const auto due = slot.idle.front()->idleSince + settings_.idleConnTimeout;
    next = next ? std::min(*next, due) : due;
  }
  if (next) sweepIdleAt(*next);
}

void Transport::dropIdle(ConnectionPtr conn) {
  HostSlot& slot = hosts_[conn->Key()];
  auto it = std::ranges::find(slot.idle, conn);
  if (it == slot.idle.end()) return;
  slot.idle.erase(it);
  --idleCount_;
  conn->Close();
  --slot.open;
  grantNext(slot);
}

void Transport::closeOldestIdle() {
  HostSlot* oldestSlot = nullptr;
  for (auto& [key, slot] : hosts_) {
    if (slot.idle.empty()) continue;
    if (oldestSlot == nullptr || slot.idle.front()->idleSince < oldestSlot->idle.front()->idleSince)
      oldestSlot = &slot;
  }
  if (oldestSlot == nullptr) return;
  ConnectionPtr oldest = oldestSlot->idle.front();
  dropIdle(oldest);
}

}  // namespace httpclient
