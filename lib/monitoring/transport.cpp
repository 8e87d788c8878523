/*
 * Posts an envelope with a fresh libcurl handle per call and turns the outcome into a Status. New
 * prepares the URL and auth header once, and Send only reads them. A transfer error and an HTTP
 * status outside 200 to 299 both count as failure.
 */
#include "lib/monitoring/transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "lib/monitoring/event.hpp"

namespace monitoring {
namespace {

constexpr long kConnectTimeoutMs = 10'000;
// Covers the whole transfer including the connect: a connect that takes 9 s leaves 21 s for the
// rest.
constexpr long kTransferTimeoutMs = 30'000;

core::Status initCurlOnce() {
  // The static runs the initialisation once, even with concurrent callers, and keeps its result,
  // so a failure is reported again to later callers.
  static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return core::Fail(fmt::format("libcurl initialisation failed: {}", curl_easy_strerror(code)));
  }
  return {};
}

// Claims all bytes as handled, since libcurl fails the transfer on any other count. Without a
// callback it would write the body to stdout.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// A non-zero return makes libcurl abort the transfer, which Send then reports as an error.
int checkAbort(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

core::Result<Transport> Transport::New(const Dsn& dsn) {
  if (auto ok = initCurlOnce(); !ok) return std::unexpected(ok.error());
  return Transport(dsn.EnvelopeUrl(), "X-Sentry-Auth: " + dsn.AuthHeader(kClientName));
}

core::Status Transport::Send(std::string_view envelope, const std::atomic<bool>& abort) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return core::Fail("libcurl could not create a transfer");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth_.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
  if (!headers) return core::Fail("libcurl could not build the request headers");

  CURL* h = curl.get();
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so the envelope must stay valid until perform
  // returns. The explicit size is needed because a string_view need not end in a null byte.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  // An empty proxy overrides http_proxy and friends from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A redirect therefore fails the status check below, for example as status 302.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody);
  // The progress callback is called only when this is 0, so `abort` would go unnoticed otherwise.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkAbort);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&abort));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // libcurl may leave the buffer empty, and then the general text for the code is used.
    return core::Fail(fmt::format("sending report failed: {}",
                                  errorText[0] != '\0' ? errorText : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return core::Fail(fmt::format("report rejected with HTTP status {}", status));
  }
  return {};
}

}  // namespace monitoring
