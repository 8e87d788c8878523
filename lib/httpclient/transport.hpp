#pragma once
// The connection pool and the HTTP/1.1 exchanges over it, on a thread of
// their own (an Asio io_context). Per host (scheme, name and port) at most
// maxConnsPerHost connections, dialing, busy and idle together; a request
// beyond that waits, holding no thread, for one to come free. At most
// maxIdleConnsPerHost idle connections per host and maxIdleConns in all,
// the longest idle closed first; each is closed after idleConnTimeout, and
// one its server closed meanwhile is dropped, never used. A request that a
// reused connection fails before any byte of the answer is sent again on a
// new one, as browsers do.
//
// A round trip holds no caller's thread: the pool's thread moves the body
// into the caller's sink and reports the end through a callback.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/httpclient/body_sink.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/httpclient/dns_cache.hpp"
#include "lib/httpclient/url.hpp"

namespace httpclient {

class Connection;

struct TransportSettings {
  long maxConnsPerHost = 50;  // dialing, busy and idle together
  std::size_t maxIdleConnsPerHost = 20;
  long maxIdleConns = 250;
  // An idle connection is closed after this long.
  std::chrono::milliseconds idleConnTimeout{5000};
  std::chrono::milliseconds responseHeaderTimeout{5000};
  std::chrono::milliseconds tlsHandshakeTimeout{5000};
  std::chrono::milliseconds requestTimeout{120000};  // whole request, redirects and body included
  int maxRedirects = 10;
  std::string userAgent;
};

class Transport {
 public:
  Transport(DnsCache& dns, TransportSettings settings);
  // Ends the round trips in flight ("upstream client closed") and closes
  // every connection.
  // NOLINTNEXTLINE(bugprone-exception-escape): only a failed allocation can throw.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The outer error is a failure before the final response head arrived
  // (worth another attempt); the inner result is the response (its body
  // gone to the sink) or a failure once the body had begun.
  using Outcome = core::Result<core::Result<Response>>;
  using Done = std::move_only_function<void(Outcome)>;

  // The pool's thread: its connections, timers and sinks run there.
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }

  // One request for `url`, redirects followed, the final body written to
  // `sink`. `done` runs once, on the pool's thread, the resolver's thread or
  // (for a URL that cannot be sent) this one.
  void StartRoundTrip(core::ContextPtr ctx, const Url& url, std::shared_ptr<BodySink> sink,
                      const GetOptions& options, Done done);

 private:
  struct RoundTrip;
  struct Hop;
  // The connections to one server.
  struct HostSlot {
    long open = 0;                                  // dialing, busy and idle
    std::vector<std::shared_ptr<Connection>> idle;  // the most recently used last
    std::deque<Hop*> waiting;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  void startHop(std::shared_ptr<RoundTrip> trip);
  boost::asio::awaitable<void> exchange(std::shared_ptr<Hop> hop);
  // One request and its answer on `conn`; the status says how it ended.
  boost::asio::awaitable<core::Status> converse(const std::shared_ptr<Hop>& hop);
  void endHop(Hop& hop, core::Status status);

  // A connection for `hop`'s server: an idle one (unless `fresh`), a slot
  // for a new one (returned not yet dialed), or, at the host's limit, the
  // first to come free. Fails when the hop is stopped first.
  boost::asio::awaitable<core::Result<ConnectionPtr>> acquire(Hop& hop, bool fresh);
  // Gives the connection to the next waiter or the idle set when `reusable`,
  // else closes it and frees its slot.
  void release(ConnectionPtr conn, bool reusable);
  // Hands a free slot of `slot`'s server to its first waiter.
  void grantNext(HostSlot& slot);
  void dropIdle(ConnectionPtr conn);
  void closeOldestIdle();
  // Closes the idle connections past their time-out and waits for the next.
  void sweepIdle();
  void sweepIdleAt(std::chrono::steady_clock::time_point when);
  void stopAll();

  DnsCache& dns_;
  TransportSettings settings_;
  boost::asio::ssl::context tls_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> working_;
  // Touched by the pool's thread only.
  std::unordered_map<std::string, HostSlot> hosts_;
  // What a read from a plain connection goes into unless its sink takes the
  // bytes in place (a head, a body that is framed, decoded or not kept): it
  // is parsed at once, so one room serves every exchange, and an exchange
  // keeps in a buffer of its own only the bytes that could not be parsed yet.
  std::unique_ptr<char[]> sharedReadRoom_;
  long idleCount_ = 0;
  boost::asio::steady_timer idleSweep_;
  bool sweeping_ = false;  // idleSweep_ is set
  std::unordered_set<Hop*> active_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace httpclient
