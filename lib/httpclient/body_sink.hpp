#pragma once
// Where a response body goes while it arrives. The client calls a sink on
// its own network thread, one call at a time, so a sink must not block for
// long; an error a sink returns ends the request with that error.

#include <cstddef>
#include <span>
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

  // Where the next body bytes may be read in place, sparing the copy that
  // Write makes: a body of announced length that needs no decoding is then
  // read from the connection straight into this room, and Placed says how
  // much of it now holds body bytes. Empty when the sink offers none (the
  // client then calls Write). A sink that offered room for a body must offer
  // it until the body ends.
  virtual std::span<char> Room() { return {}; }
  // As Room, for bytes that have arrived and are read at once. A sink that
  // offers none here is handed them by Write from a room the client's
  // exchanges share, so that it need hold no buffer of its own while it
  // waits for more.
  virtual std::span<char> RoomForNow() { return Room(); }
  // The first `n` bytes of the last Room() or RoomForNow() hold the next
  // bytes of the body.
  virtual core::Status Placed(std::size_t n) {
    (void)n;
    return core::Fail("the sink offered no room");
  }
};

// Keeps the whole body in memory, for small answers (probes, tests).
class BodyCollector final : public BodySink {
 public:
  core::Status Begin(const Response&) override { return {}; }
  core::Status Write(std::string_view bytes) override {
    body_.resize(filled_);
    body_.append(bytes);
    filled_ = body_.size();
    return {};
  }
  std::span<char> Room() override {
    if (body_.size() - filled_ < kRoomBytes / 4) body_.resize(filled_ + kRoomBytes);
    return {body_.data() + filled_, body_.size() - filled_};
  }
  core::Status Placed(std::size_t n) override {
    filled_ += n;
    return {};
  }
  std::string Take() {
    body_.resize(filled_);
    filled_ = 0;
    return std::move(body_);
  }

 private:
  static constexpr std::size_t kRoomBytes = 64 * 1024;
  std::string body_;
  std::size_t filled_ = 0;  // of body_, the bytes that are the body's
};

}  // namespace httpclient
