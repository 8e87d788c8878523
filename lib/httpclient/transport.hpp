#pragma once
// The connection pool: one libcurl multi handle, driven by a thread of its
// own, runs every upstream transfer of the process. One multi handle holds
// one connection cache, so the per-host cap (CURLMOPT_MAX_HOST_CONNECTIONS
// counts dialing, active and idle connections together) and the total cap
// of kept connections (CURLMOPT_MAXCONNECTS) hold for the whole process, and
// transfers to a host over the cap wait inside libcurl for a free
// connection.
//
// A round trip holds no caller's thread: the pool's thread moves the body
// into the caller's sink and reports the end through a callback.
//
// The thread waits in epoll on the sockets libcurl names and acts on the
// ready ones alone (curl_multi_socket_action): a wake-up costs the transfers
// it concerns, not every transfer in flight, each of which
// curl_multi_perform would look at, with a poll(2) of its own.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/core/file_descriptor.hpp"
#include "lib/httpclient/body_sink.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/httpclient/dns_cache.hpp"
#include "lib/httpclient/url.hpp"

namespace httpclient {

struct TransportSettings {
  long maxConnsPerHost = 50;
  long maxIdleConns = 250;
  std::chrono::seconds idleConnTimeout{5};
  std::chrono::milliseconds responseHeaderTimeout{5000};
  std::chrono::milliseconds tlsHandshakeTimeout{5000};
  std::chrono::milliseconds expectContinueTimeout{5000};
  std::chrono::milliseconds requestTimeout{120000};  // whole request, redirects and body included
  int maxRedirects = 10;
  std::string userAgent;
};

class Transport {
 public:
  Transport(DnsCache& dns, TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The outer error is a failure before the final response head arrived
  // (worth another attempt); the inner result is the response (its body
  // gone to the sink) or a failure once the body had begun.
  using Outcome = core::Result<core::Result<Response>>;
  using Done = std::move_only_function<void(Outcome)>;

  // One request for `url`, redirects followed, the final body written to
  // `sink`. `done` runs once, on the pool's thread, the resolver's thread or
  // (for a URL that cannot be sent) this one.
  void StartRoundTrip(core::ContextPtr ctx, const Url& url, std::shared_ptr<BodySink> sink,
                      const GetOptions& options, Done done);

 private:
  struct Transfer;
  struct RoundTrip;

  void startHop(std::shared_ptr<RoundTrip> trip);
  void dialHop(std::unique_ptr<Transfer> t, const std::string* resolveEntry);
  void endHop(std::unique_ptr<Transfer> t, core::Status status);
  void submit(std::unique_ptr<Transfer> transfer);
  // Ends the transfer `id` if it is still running; a transfer that has
  // finished (its memory perhaps reused) is left alone.
  void abort(std::uint64_t id, core::Error why);
  void loop();
  void wake();
  // Hands every transfer libcurl reports ended to finish.
  void reapEnded();
  // Takes the transfer out of the multi handle, then finishes it.
  void detach(std::vector<Transfer*>::iterator it, core::Status status);
  // Takes the ended transfer out of the pool and hands it to endHop.
  void finish(Transfer* transfer, core::Status status);
  // CURLMOPT_SOCKETFUNCTION and CURLMOPT_TIMERFUNCTION, in libcurl's own
  // types (CURL and CURLM are void, curl_socket_t is int here).
  static int onSocket(void* easy, int socket, int what, void* self, void* socketData);
  static int onTimer(void* multi, long timeoutMs, void* self);

  DnsCache& dns_;
  TransportSettings settings_;
  void* multi_ = nullptr;  // CURLM*
  core::FileDescriptor epoll_;
  core::FileDescriptor wakeup_;  // an eventfd, written to wake the thread
  // When libcurl wants CURL_SOCKET_TIMEOUT acted on; none while it has no
  // timer set. Touched by the pool's thread only.
  std::optional<std::chrono::steady_clock::time_point> curlTimer_;

  std::mutex mu_;
  std::vector<Transfer*> toAdd_;  // owned until added
  std::vector<std::pair<std::uint64_t, core::Error>> toAbort_;
  std::vector<Transfer*> active_;  // owned; touched by the pool's thread only
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace httpclient
