#pragma once
// Where a response body goes while it arrives. The client calls a sink on
// its own network thread, one call at a time, so a sink must not block for
// long; an error a sink returns ends the request with that error.

#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/httpclient/response.hpp"

namespace httpclient {

class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final response's head (its body empty), before any of the body. Not
  // called for the heads of redirects that are followed.
  virtual core::Status Begin(const Response& head) = 0;
  // The next bytes of the body, after transfer and gzip decoding.
  virtual core::Status Write(std::string_view bytes) = 0;
};

// Keeps the whole body in memory, for small answers (probes, tests).
class BodyCollector final : public BodySink {
 public:
  core::Status Begin(const Response&) override { return {}; }
  core::Status Write(std::string_view bytes) override {
    body_.append(bytes);
    return {};
  }
  std::string Take() { return std::move(body_); }

 private:
  std::string body_;
};

}  // namespace httpclient
