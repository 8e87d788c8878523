#pragma once
// A plain HTTP client for the tests (libcurl): one request, the whole answer.
// TLS is verified against the system trust store, which inside the sandbox
// holds the development CA and the origin's CA.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.hpp"

namespace e2e {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
  std::string url;
  std::string method = "GET";
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds timeout{30'000};
  bool followRedirects = false;
  bool http2 = false;         // negotiate HTTP/2 (ALPN over TLS, prior knowledge for http://)
  bool decodeGzip = false;    // send Accept-Encoding: gzip and decode the answer
};

struct FetchResponse {
  long status = 0;
  std::string httpVersion;    // "1.1", "2"
  HeaderList headers;         // of the last response, in order, names as sent
  std::string body;
  std::chrono::microseconds elapsed{0};

  // The first value of a header field, matched case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of a header field, in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

// Fails only when no answer arrived (connection, TLS or time-out); any
// status is a response.
core::Result<FetchResponse> Fetch(const FetchRequest& request);
core::Result<FetchResponse> Get(std::string url);

// Polls url until it answers `status`, for at most `timeout`.
core::Status WaitForStatus(const std::string& url, long status,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace e2e
