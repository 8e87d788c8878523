#include "lib/httpclient/transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include "lib/httpclient/gzip_decoder.hpp"
#include "lib/httpclient/public_address.hpp"
#include "lib/httpclient/response_head.hpp"

namespace httpclient {
namespace {

using Clock = std::chrono::steady_clock;

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Statuses whose Location a GET follows; 300 and 304 are answers of their own.
bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

core::Error requestError(const Url& url, std::string_view what) {
  return core::Error("Get \"" + url.String() + "\": " + std::string(what));
}

// Runs `fn`, turning an exception (an allocation that failed) into this
// transfer's error: one answer may fail its own request, never the process.
template <class Fn>
core::Status guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return core::Fail("out of memory");
  } catch (const std::exception& e) {
    return core::Fail(e.what());
  }
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One request in flight, and the round trip it belongs to.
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

struct Transport::Transfer {
  std::uint64_t id = 0;
  std::shared_ptr<RoundTrip> trip;
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* resolve = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};

  ResponseHead head;
  // The final head as built once it was complete; the trailer joins it at the end.
  std::optional<Response> response;
  bool discardBody = false;
  std::optional<GzipDecoder> gzip;
  std::optional<core::Error> callbackError;  // a failure our callbacks found

  // The head must arrive within the time-out after the request is written;
  // libcurl has no such limit, so the pool's thread watches it.
  bool requestSent = false;
  Clock::time_point requestSentAt;

  // The context's callback, removed when the transfer ends. The thread that
  // submits the transfer registers it under watchMu, so an end that comes
  // first waits for the id.
  std::mutex watchMu;
  std::optional<std::uint64_t> watch;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (url != nullptr) curl_url_cleanup(url);
    if (resolve != nullptr) curl_slist_free_all(resolve);
  }

  void StopWatching() {
    std::lock_guard lock(watchMu);
    if (watch) trip->ctx->RemoveCallback(*watch);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    auto fed = guarded([&]() -> core::Status {
      bool wasComplete = t->head.Complete();
      if (auto fed = t->head.Feed(std::string_view(data, n)); !fed) return fed;
      if (wasComplete || !t->head.Complete()) return {};
      auto built = t->head.Build(/*gzipOffered=*/true);
      if (!built) return std::unexpected(built.error());
      const Response& meta = t->response.emplace(std::move(*built));
      t->discardBody = isFollowedRedirect(meta.statusCode) && meta.header.contains("Location");
      if (t->discardBody) return {};
      if (meta.uncompressed) t->gzip.emplace();
      return t->trip->sink->Begin(meta);
    });
    if (!fed) {
      t->callbackError = fed.error();
      return 0;
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    if (t->discardBody) return n;
    BodySink& sink = *t->trip->sink;
    auto written = guarded([&]() -> core::Status {
      if (!t->gzip) return sink.Write(std::string_view(data, n));
      return t->gzip->Write(std::string_view(data, n), [&sink](std::string_view bytes) { return sink.Write(bytes); });
    });
    if (!written) {
      t->callbackError = written.error();
      return 0;
    }
    return n;
  }

  // CURLOPT_PREREQFUNCTION: the connection is ready and the request is about
  // to be written; the response-head clock starts here.
  static int OnRequestReady(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->requestSent = true;
    t->requestSentAt = Clock::now();
    return CURL_PREREQFUNC_OK;
  }
};

Transport::Transport(DnsCache& dns, TransportSettings settings)
    : dns_(dns),
      settings_(std::move(settings)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_.Valid() || !wakeup_.Valid())
    throw std::system_error(errno, std::generic_category(), "transport");
  epoll_event wakeEvent{.events = EPOLLIN, .data = {.fd = wakeup_.Get()}};
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wakeup_.Get(), &wakeEvent) != 0) {
    throw std::system_error(errno, std::generic_category(), "transport");
  }
  initCurlOnce();
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, settings_.maxConnsPerHost);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings_.maxIdleConns);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Transport::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Transport::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  multi_ = multi;
  thread_ = std::thread([this] { loop(); });
}

Transport::~Transport() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void Transport::wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter is already near its limit, that is when a
  // wake-up is pending anyway.
  [[maybe_unused]] auto written = ::write(wakeup_.Get(), &one, sizeof one);
}

void Transport::submit(std::unique_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mu_);
    toAdd_.push_back(transfer.release());
  }
  wake();
}

void Transport::abort(std::uint64_t id, core::Error why) {
  {
    std::lock_guard lock(mu_);
    toAbort_.emplace_back(id, std::move(why));
  }
  wake();
}

void Transport::finish(Transfer* transfer, core::Status status) {
  std::unique_ptr<Transfer> owned(transfer);
  owned->StopWatching();
  endHop(std::move(owned), std::move(status));
}

int Transport::onSocket(void*, int socket, int what, void* self, void* watched) {
  auto& transport = *static_cast<Transport*>(self);
  const int epoll = transport.epoll_.Get();
  if (what == CURL_POLL_REMOVE) {
    // libcurl may already have closed the socket, which took it out of the
    // set; the error then says so and changes nothing.
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event event{.events = 0, .data = {.fd = socket}};
  if ((what & CURL_POLL_IN) != 0) event.events |= EPOLLIN;
  if ((what & CURL_POLL_OUT) != 0) event.events |= EPOLLOUT;
  // libcurl keeps our mark on a socket it has told us of until it removes it.
  const int op = watched != nullptr ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll, op, socket, &event) != 0) {
    // The other way round for a number that closed and opened again while
    // the set still held it, or left the set with its closing.
    ::epoll_ctl(epoll, op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event);
  }
  if (watched == nullptr) curl_multi_assign(static_cast<CURLM*>(transport.multi_), socket, &transport);
  return 0;
}

int Transport::onTimer(void*, long timeoutMs, void* self) {
  auto& transport = *static_cast<Transport*>(self);
  if (timeoutMs < 0) {
    transport.curlTimer_.reset();
  } else {
    transport.curlTimer_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

void Transport::reapEnded() {
  auto* multi = static_cast<CURLM*>(multi_);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = std::ranges::find_if(active_, [&](Transfer* t) { return t->easy == msg->easy_handle; });
    if (it == active_.end()) continue;
    const CURLcode code = msg->data.result;
    Transfer* t = *it;
    core::Status status;
    if (t->callbackError) {
      status = std::unexpected(*t->callbackError);
    } else if (code != CURLE_OK) {
      status = core::Fail(t->errorText[0] != '\0' ? t->errorText : curl_easy_strerror(code));
    }
    detach(it, std::move(status));
  }
}

void Transport::detach(std::vector<Transfer*>::iterator it, core::Status status) {
  Transfer* t = *it;
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);
  active_.erase(it);
  finish(t, std::move(status));
}

void Transport::loop() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::array<epoll_event, 64> events;
  for (;;) {
    std::vector<Transfer*> adds;
    std::vector<std::pair<std::uint64_t, core::Error>> aborts;
    bool stop;
    {
      std::lock_guard lock(mu_);
      adds.swap(toAdd_);
      aborts.swap(toAbort_);
      stop = stopping_;
    }
    for (Transfer* t : adds) {
      if (CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
        finish(t, core::Fail(curl_multi_strerror(rc)));
      } else {
        active_.push_back(t);
      }
    }
    for (auto& [id, why] : aborts) {
      auto it = std::ranges::find_if(active_, [id](Transfer* t) { return t->id == id; });
      if (it != active_.end()) detach(it, std::unexpected(why));
    }
    if (stop) {
      while (!active_.empty()) detach(active_.begin(), core::Fail("upstream client closed"));
      return;
    }

    int running = 0;
    if (curlTimer_ && *curlTimer_ <= Clock::now()) {
      curlTimer_.reset();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    reapEnded();

    auto now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    if (curlTimer_) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*curlTimer_ - now));
    for (size_t i = 0; i < active_.size();) {
      Transfer* t = active_[i];
      if (t->requestSent && !t->head.Complete()) {
        auto deadline = t->requestSentAt + settings_.responseHeaderTimeout;
        if (now >= deadline) {
          detach(active_.begin() + static_cast<std::ptrdiff_t>(i), core::Fail("timeout awaiting response headers"));
          continue;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
      ++i;
    }
    const int ready =
        ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()),
                     static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      if (event.data.fd == wakeup_.Get()) {
        std::uint64_t count;
        [[maybe_unused]] auto drained = ::read(wakeup_.Get(), &count, sizeof count);
        continue;
      }
      int flags = 0;
      if ((event.events & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
      if ((event.events & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
      if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, event.data.fd, flags, &running);
    }
    reapEnded();
  }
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
  static std::atomic<std::uint64_t> nextId{1};
  if (auto err = trip->ctx->Err()) return trip->done(std::unexpected(*err));
  const Url& url = trip->url;
  if (url.scheme != "http" && url.scheme != "https") {
    return trip->Fail("unsupported protocol scheme \"" + url.scheme + "\"");
  }

  auto t = std::make_unique<Transfer>();
  t->id = nextId++;
  t->trip = trip;

  // The request goes to exactly the parts given: the URL handed to libcurl
  // is built from them, and libcurl's own reading of it must agree.
  t->url = curl_url();
  std::string text = url.String();
  if (curl_url_set(t->url, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return trip->Fail("invalid URL");
  }
  char* parsedHost = nullptr;
  char* parsedScheme = nullptr;
  char* parsedPort = nullptr;
  curl_url_get(t->url, CURLUPART_HOST, &parsedHost, 0);
  curl_url_get(t->url, CURLUPART_SCHEME, &parsedScheme, 0);
  curl_url_get(t->url, CURLUPART_PORT, &parsedPort, CURLU_DEFAULT_PORT);
  bool agrees = parsedHost && parsedScheme && parsedPort && url.HostForUrl() == parsedHost &&
                url.scheme == parsedScheme && url.EffectivePort() == parsedPort;
  curl_free(parsedHost);
  curl_free(parsedScheme);
  curl_free(parsedPort);
  if (!agrees) return trip->Fail("the URL does not name one host unambiguously");

  // A redirect out of the trusted domain may not lead to a private address;
  // the addresses judged are exactly the ones libcurl is given to dial.
  const bool screened = trip->redirects > 0 && !trip->redirectTrustedDomain.empty() &&
                        !HostUnderDomain(url.host, trip->redirectTrustedDomain);
  auto refusedAddress = [screened](const std::vector<std::string>& addresses) {
    return screened && std::ranges::any_of(addresses, [](const std::string& a) { return !IsPublicAddress(a); });
  };
  const std::string refusal = "redirect to a non-public address refused";

  if (isIpLiteral(url.host)) {
    if (refusedAddress({url.host})) return trip->Fail(refusal);
    return dialHop(std::move(t), nullptr);
  }
  // Names are resolved through the process's DNS cache and handed to libcurl
  // pre-resolved (CURLOPT_RESOLVE), addresses in the cache's order; libcurl
  // dials them in turn and keeps the first that connects.
  dns_.LookupAsync(url.host, [this, t = std::move(t), refusedAddress, refusal](core::Result<Addresses> addresses) mutable {
    RoundTrip& trip = *t->trip;
    if (auto err = trip.ctx->Err()) return trip.done(std::unexpected(*err));
    if (!addresses) return trip.Fail("dial tcp: " + addresses.error().Message());
    if (refusedAddress(*addresses)) return trip.Fail(refusal);
    std::string entry = trip.url.host + ":" + trip.url.EffectivePort() + ":";
    for (size_t i = 0; i < addresses->size(); ++i) {
      const std::string& a = (*addresses)[i];
      if (i > 0) entry += ',';
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    dialHop(std::move(t), &entry);
  });
}

void Transport::dialHop(std::unique_ptr<Transfer> t, const std::string* resolveEntry) {
  RoundTrip& trip = *t->trip;
  if (resolveEntry != nullptr) t->resolve = curl_slist_append(nullptr, resolveEntry->c_str());
  auto remaining = std::chrono::ceil<std::chrono::milliseconds>(trip.deadline - Clock::now());
  if (remaining.count() <= 0)
    return trip.Fail("context deadline exceeded (Client.Timeout exceeded)");

  CURL* e = curl_easy_init();
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_CURLU, t->url);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as given, dot segments too
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (t->resolve != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so that every hop goes through
  // the DNS cache and the scheme check; libcurl only reports the target.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  // An empty proxy switches off http_proxy, https_proxy and all_proxy of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Offer gzip only; decoding is ours (see GzipDecoder).
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.userAgent.c_str());
  // Dialing has no limit of its own; the TLS handshake does, and libcurl
  // bounds both together (CURLOPT_CONNECTTIMEOUT covers TCP and TLS).
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.tlsHandshakeTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(settings_.expectContinueTimeout.count()));
  // An idle connection is not reused after this long (CURLOPT_MAXAGE_CONN).
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idleConnTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Four times libcurl's default: a large body arrives in a quarter of the
  // reads and sink calls, for 48 KiB more per transfer.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnRequestReady);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  // Submitted before the context is watched, so that an abort can never
  // overtake the transfer it is meant for.
  Transfer* raw = t.get();
  std::shared_ptr<RoundTrip> keep = t->trip;
  std::unique_lock lock(raw->watchMu);
  submit(std::move(t));
  auto callback = keep->ctx->OnDone([this, id = raw->id, ctx = keep->ctx.get()] {
    abort(id, ctx->Err().value_or(core::Context::ErrCanceled()));
  });
  raw->watch = callback;
}

void Transport::endHop(std::unique_ptr<Transfer> t, core::Status status) {
  std::shared_ptr<RoundTrip> trip = t->trip;
  const bool headComplete = t->head.Complete();
  auto fail = [&](const core::Error& err) {
    if (headComplete) return trip->done(core::Result<Response>(std::unexpected(err)));
    trip->done(std::unexpected(err));
  };
  if (!status) {
    if (trip->ctx->Done()) return trip->done(std::unexpected(trip->ctx->Err().value_or(core::Context::ErrCanceled())));
    return fail(requestError(trip->url, status.error().Message()));
  }
  if (!t->response) return trip->Fail("incomplete response head");
  Response response = std::move(*t->response);
  response.trailer = t->head.Trailer();
  if (t->gzip) {
    if (auto finished = t->gzip->Finish(); !finished) return fail(requestError(trip->url, finished.error().Message()));
  }
  std::string redirectTo;
  if (t->discardBody) {
    char* target = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &target);
    if (target != nullptr) redirectTo = target;
  }
  t.reset();
  if (redirectTo.empty()) return trip->done(core::Result<Response>(std::move(response)));
  if (trip->redirects == settings_.maxRedirects) {
    return trip->Fail("stopped after " + std::to_string(settings_.maxRedirects) + " redirects");
  }
  auto next = Url::Parse(redirectTo);
  if (!next) return trip->Fail("failed to follow redirect: " + next.error().Message());
  trip->url = std::move(*next);
  ++trip->redirects;
  startHop(std::move(trip));
}

}  // namespace httpclient
