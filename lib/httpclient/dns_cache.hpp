#pragma once
// The in-process DNS cache: one answer per host name, shared by every
// connection the client opens, so that a name is not resolved per connection.
//
// Answers age: a failed resolution lasts only `failureLifetime`, so a
// network that was down when the process started does not cut the player off
// for good; a good answer is resolved again in the background once it is
// older than `refreshInterval`, and kept when that refresh fails.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"

namespace httpclient {

// Addresses in their standard text form (IPv4 dotted, IPv6 colon form),
// in the order the resolver gave them.
using Addresses = std::vector<std::string>;

struct DnsCacheOptions {
  std::chrono::steady_clock::duration failureLifetime = std::chrono::seconds(5);
  std::chrono::steady_clock::duration refreshInterval = std::chrono::minutes(5);
};

class DnsCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Resolver = std::function<core::Result<Addresses>(const std::string& host)>;

  using Options = DnsCacheOptions;

  // The system resolver (getaddrinfo), IPv4 and IPv6 together.
  static core::Result<Addresses> SystemResolve(const std::string& host);

  explicit DnsCache(Resolver resolver = SystemResolve, Options options = {});
  ~DnsCache();
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  // The answer for `host`: the stored one while it is fresh, otherwise the
  // result of a resolution shared with every concurrent caller. The
  // resolution runs detached from the caller; a caller whose context ends
  // first gets the context's error, and a deadline makes the next lookup
  // start a resolution of its own. An empty answer is an error.
  core::Result<Addresses> Lookup(const core::ContextPtr& ctx, const std::string& host);
  // Lookup without a waiting thread: `done` runs at once (on this thread)
  // with a fresh stored answer, or later on the resolver's thread. Nothing
  // cancels it; the caller drops an answer it no longer wants.
  using LookupDone = std::move_only_function<void(core::Result<Addresses>)>;
  void LookupAsync(const std::string& host, LookupDone done);

 private:
  struct Resolution;
  struct Entry {
    core::Result<Addresses> answer;
    Clock::time_point resolvedAt;
  };
  // State shared with the detached resolver threads, which may outlive
  // the cache object.
  struct State;

  // The fresh stored answer for `host`, starting a background refresh of an
  // ageing one; nothing when a resolution must be waited for.
  std::optional<core::Result<Addresses>> storedAnswer(const std::string& host);
  std::shared_ptr<Resolution> startResolution(const std::string& host);
  std::shared_ptr<Resolution> startResolutionLocked(const std::string& host);

  std::shared_ptr<State> state_;
};

}  // namespace httpclient
