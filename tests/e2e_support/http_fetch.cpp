/*
 * Runs one blocking HTTP request per call, each on its own libcurl handle. Fetch sets the options
 * and starts the transfer; while it runs, libcurl passes the answer piece by piece to appendBody
 * and collectHeader, which fill the response, and the status, protocol version and duration are
 * read from the handle afterwards. Get and WaitForStatus are built on Fetch. Calls share no state
 * but libcurl's one-time set-up, so tests can fetch from several threads at once.
 */
#include "e2e_support/http_fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <strings.h>
#include <thread>

namespace e2e {
namespace {

// Threads that arrive together wait here until the single curl_global_init has finished, so no
// handle is created before it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Text of nothing but blanks gives an empty string. For " text/html\r\n", begin is 1 and end is 9,
// so the 9 characters from index 1 are kept.
std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// Called once per piece of the body, hence append. The return value must be the number of bytes
// received: libcurl takes any other count as a write error and aborts the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl hands over every head it sees (redirects, 100 Continue); keep the last.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

// One deleter for both libcurl types; the pointer type selects the overload.
struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> FetchResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first because strncasecmp looks at name.size() characters only:
    // "Content" would otherwise match "Content-Type".
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

// For fields that may be repeated, such as Set-Cookie; the result is empty when the field is
// absent.
std::vector<std::string> FetchResponse::Headers(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      values.push_back(value);
    }
  }
  return values;
}

core::Result<FetchResponse> Fetch(const FetchRequest& request) {
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return core::Fail("curl_easy_init failed");
  // libcurl keeps a pointer to this list, not a copy, so it has to live until the transfer is
  // over.
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a field with an empty value.
    auto line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append returns the head of the list, a new one if the list was empty, and copies
    // the string, so line may go out of scope.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  FetchResponse response;
  // Zeroed so that an empty first character later shows that libcurl wrote no details.
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method's name. Without CURLOPT_NOBODY libcurl would
  // wait for the body that Content-Length announces and a HEAD answer never carries.
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // A POST or PUT with an empty body still goes out with a length of 0. The size is given
  // explicitly, so a body may contain zero bytes; the data is not copied and must outlive the
  // transfer.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Bounds the whole transfer, connecting included; libcurl takes 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  // Keeps libcurl from using signals for time-outs, which does not work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Ignores proxies named in environment variables such as http_proxy, so the request goes
  // straight to the host in the URL.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   request.http2 ? (request.url.starts_with("https:")
                                        ? CURL_HTTP_VERSION_2TLS
                                        : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE)
                                 : CURL_HTTP_VERSION_1_1);
  if (request.decodeGzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Prefers the detailed message and falls back to the general text for the code.
    return core::Fail(request.method + " " + request.url + ": " +
                      (error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  long version = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  response.httpVersion = version == CURL_HTTP_VERSION_2_0 ? "2"
                         : version == CURL_HTTP_VERSION_1_0 ? "1.0"
                                                            : "1.1";
  curl_off_t micros = 0;
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &micros);
  response.elapsed = std::chrono::microseconds(micros);
  return response;
}

core::Result<FetchResponse> Get(std::string url) { return Fetch(FetchRequest{.url = std::move(url)}); }

// The deadline is checked only after an attempt, so there is at least one, and the call can
// outlast the timeout: with 30 s, an attempt begun at 29 s may run its own 10 s and end at 39 s.
// Failed connections are retried just like wrong statuses, which allows for a server that is not
// listening yet.
core::Status WaitForStatus(const std::string& url, long status, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no attempt";
  while (true) {
    auto response = Fetch(FetchRequest{.url = url, .timeout = std::chrono::seconds(10)});
    if (response && response->status == status) return {};
    last = response ? "status " + std::to_string(response->status) : response.error().Message();
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::Fail(url + " did not answer " + std::to_string(status) + " in time; last: " + last);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace e2e
