#pragma once
// The request head of one HTTP/2 stream: collects the header fields as the
// decoder hands them over, bounds their total size the way HTTP/2 counts it
// (name, value and 32 octets per field), and turns them into the same
// http::Request an HTTP/1.1 request becomes, with the same routing path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/http/message/message.hpp"

namespace http {

class H2RequestHead {
 public:
  explicit H2RequestHead(std::uint64_t maxListSize) : maxListSize_(maxListSize) {}

  // One field of the header block; pseudo-header fields start with ":".
  // Fields past the size bound are dropped and TooLarge() turns true.
  void Add(std::string_view name, std::string_view value);

  bool TooLarge() const { return listSize_ > maxListSize_; }
  const std::string& Method() const { return method_; }
  // The Content-Length the client announced, when it sent a valid one.
  std::optional<std::uint64_t> ContentLength() const;
  bool ExpectsContinue() const;

  // Fills `req` (method, target, routing path, query, Host from
  // :authority, fields, protocol 2.0). Fails, and the request is bad, when
  // the target does not parse.
  core::Status Build(Request& req) const;

 private:
  std::uint64_t maxListSize_;
  std::uint64_t listSize_ = 0;
  std::string method_;
  std::string path_;
  std::string authority_;
  std::string cookie_;  // cookie fields joined with "; "
  Headers fields_;
};

}  // namespace http
