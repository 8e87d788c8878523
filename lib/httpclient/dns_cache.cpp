/*
 * Resolves host names on detached threads and stores the answers for later lookups. A lookup first
 * tries the stored entry; failing that, it joins the resolution in flight for the host or starts
 * one, then either blocks or leaves a callback. The map lock guards entries and inFlight, while
 * each Resolution has its own lock for its result and waiters. A resolver thread updates the maps
 * first and publishes its result afterwards, never holding both locks.
 */
#include "lib/httpclient/dns_cache.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace httpclient {

struct DnsCache::Resolution {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Result<Addresses>> result;
  std::vector<LookupDone> waiters;  // LookupAsync callers, run once with the result
};

struct DnsCache::State {
  Resolver resolver;
  Options options;
  std::shared_mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::unordered_map<std::string, std::shared_ptr<Resolution>> inFlight;
};

core::Result<Addresses> DnsCache::SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type; the search
  // below drops repeats that remain.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return core::Fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  Addresses out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = ai->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    if (::inet_ntop(ai->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::ranges::find(out, text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

DnsCache::DnsCache(Resolver resolver, Options options) : state_(std::make_shared<State>()) {
  state_->resolver = std::move(resolver);
  state_->options = options;
}

DnsCache::~DnsCache() = default;

std::shared_ptr<DnsCache::Resolution> DnsCache::startResolution(const std::string& host) {
  std::unique_lock lock(state_->mu);
  return startResolutionLocked(host);
}

// The caller holds state_->mu exclusively, so that finding no resolution and adding one is a
// single step and two callers cannot both start a thread. The thread captures the shared state and
// not `this`, which may be gone before it ends.
std::shared_ptr<DnsCache::Resolution> DnsCache::startResolutionLocked(const std::string& host) {
  if (auto it = state_->inFlight.find(host); it != state_->inFlight.end()) return it->second;
  auto resolution = std::make_shared<Resolution>();
  state_->inFlight.emplace(host, resolution);
  // The system resolver has no time-out and cannot be interrupted, so it runs
  // on a thread of its own that nobody waits to join.
  std::thread([state = state_, host, resolution] {
    core::Result<Addresses> answer = state->resolver(host);
    if (answer && answer->empty()) answer = core::Fail("lookup " + host + ": no addresses");
    {
      std::unique_lock lock(state->mu);
      auto now = Clock::now();
      auto it = state->entries.find(host);
      // A refresh that fails keeps the previous good answer, but stamps it so
      // that the next refresh waits its turn.
      if (!answer && it != state->entries.end() && it->second.answer) {
        // With a 5-minute interval, an answer whose refresh fails at minute 5 is served on, and a
        // lookup from minute 10 tries again.
        it->second.resolvedAt = now;
      } else {
        state->entries.insert_or_assign(host, Entry{answer, now});
      }
      // A lookup that hit its deadline may have removed this resolution and a later one may have
      // taken its place; the comparison leaves the newer one alone.
      if (auto f = state->inFlight.find(host); f != state->inFlight.end() && f->second == resolution) {
        state->inFlight.erase(f);
      }
    }
    std::vector<LookupDone> waiters;
    {
      std::lock_guard lock(resolution->mu);
      resolution->result = answer;
      waiters.swap(resolution->waiters);
    }
    resolution->cv.notify_all();
    // Run with no lock held, so a callback may itself call into the cache.
    for (auto& done : waiters) done(answer);
  }).detach();
  return resolution;
}

std::optional<core::Result<Addresses>> DnsCache::storedAnswer(const std::string& host) {
  std::shared_lock lock(state_->mu);
  auto it = state_->entries.find(host);
  if (it == state_->entries.end()) return std::nullopt;
  auto age = Clock::now() - it->second.resolvedAt;
  if (it->second.answer) {
    if (age >= state_->options.refreshInterval && !state_->inFlight.contains(host)) {
      // startResolution takes this mutex exclusively, which would deadlock while the shared lock
      // is held. The entry is looked up again afterwards because an insertion in between may have
      // invalidated the iterator.
      lock.unlock();
      startResolution(host);  // in the background; the stored answer serves meanwhile
      lock.lock();
      if (auto again = state_->entries.find(host); again != state_->entries.end()) return again->second.answer;
      return std::nullopt;
    }
    return it->second.answer;
  }
  if (age < state_->options.failureLifetime) return it->second.answer;
  return std::nullopt;
}

void DnsCache::LookupAsync(const std::string& host, LookupDone done) {
  if (auto stored = storedAnswer(host)) {
    done(std::move(*stored));
    return;
  }
  auto resolution = startResolution(host);
  // The result is checked and the callback queued under one lock, the same that the resolver
  // thread publishes under. The callback thus either is in the list when the thread takes it or
  // sees the result here, and is not lost in between.
  std::unique_lock lock(resolution->mu);
  if (!resolution->result) {
    resolution->waiters.push_back(std::move(done));
    return;
  }
  auto result = *resolution->result;
  lock.unlock();
  done(std::move(result));
}

core::Result<Addresses> DnsCache::Lookup(const core::ContextPtr& ctx, const std::string& host) {
  if (auto stored = storedAnswer(host)) return std::move(*stored);

  auto resolution = startResolution(host);
  // The context's callback may run on this thread at once (an ended context)
  // or on the deadline thread, so it only raises a flag under the
  // resolution's lock; the context itself is never asked while holding it.
  auto ended = std::make_shared<bool>(false);
  auto callback = ctx->OnDone([resolution, ended] {
    {
      std::lock_guard inner(resolution->mu);
      *ended = true;
    }
    resolution->cv.notify_all();
  });
  std::unique_lock lock(resolution->mu);
  resolution->cv.wait(lock, [&] { return resolution->result.has_value() || *ended; });
  // A result that arrived together with the end of the context wins over the context's error.
  std::optional<core::Result<Addresses>> result = resolution->result;
  lock.unlock();
  ctx->RemoveCallback(callback);
  if (result) return *result;

  auto err = ctx->Err().value_or(core::Context::ErrCanceled());
  // After a deadline the resolution counts as stuck and is taken out of inFlight, so the next
  // lookup starts its own. A plain cancellation says nothing about the resolver, so others may
  // still join that resolution.
  if (err.Is(core::Context::ErrDeadlineExceeded())) {
    std::unique_lock stateLock(state_->mu);
    if (auto f = state_->inFlight.find(host); f != state_->inFlight.end() && f->second == resolution) {
      state_->inFlight.erase(f);
    }
  }
  return std::unexpected(err);
}

}  // namespace httpclient
