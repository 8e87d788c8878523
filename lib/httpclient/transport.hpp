#pragma once
// The connection pool: one libcurl multi handle, driven by a thread of its
// own, runs every upstream transfer of the process. One multi handle holds
// one connection cache, so the per-host cap (CURLMOPT_MAX_HOST_CONNECTIONS
// counts dialing, active and idle connections together) and the total cap
// of kept connections (CURLMOPT_MAXCONNECTS) hold for the whole process, and
// transfers to a host over the cap wait inside libcurl for a free
// connection.
//
// Callers block on their own thread while the pool's thread moves bytes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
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

  // One request for `url`, redirects followed. The outer error is a failure
  // before the final response head arrived (worth another attempt); the
  // inner result is the response or a failure while its body arrived.
  core::Result<core::Result<Response>> RoundTrip(const core::ContextPtr& ctx, const Url& url);

 private:
  struct Transfer;
  struct HopOutcome;

  HopOutcome runHop(const core::ContextPtr& ctx, const Url& url,
                    std::chrono::steady_clock::time_point deadline);
  void submit(Transfer* transfer);
  // Ends the transfer `id` if it is still running; a transfer that has
  // finished (its memory perhaps reused) is left alone.
  void abort(std::uint64_t id, core::Error why);
  void loop();
  void finish(Transfer* transfer, core::Status status);

  DnsCache& dns_;
  TransportSettings settings_;
  void* multi_ = nullptr;  // CURLM*

  std::mutex mu_;
  std::vector<Transfer*> toAdd_;
  std::vector<std::pair<std::uint64_t, core::Error>> toAbort_;
  std::vector<Transfer*> active_;  // touched by the pool's thread only
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace httpclient
