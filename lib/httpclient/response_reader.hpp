#pragma once
// Reads one upstream response from the bytes of its connection. Beast's
// parser frames it (a length, chunks and their trailer, or everything up to
// the close); the head's lines go to ResponseHead, which builds the caller's
// view of it; the body goes, gzip-decoded when the client decodes it, to the
// caller's sink. An informational (1xx) head is read and passed over.
//
// The head of a redirect that the client follows starts no sink: its body
// is read and dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/httpclient/body_sink.hpp"
#include "lib/httpclient/gzip_decoder.hpp"
#include "lib/httpclient/response.hpp"
#include "lib/httpclient/response_head.hpp"

namespace httpclient {

class ResponseReader {
 public:
  // A head longer than this fails the response.
  static constexpr std::size_t kHeadLimitBytes = 64 * 1024;

  explicit ResponseReader(BodySink& sink);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Parses what it can of `bytes` and returns how many it used; the rest (a
  // head or chunk line not yet whole) must be fed again with what follows.
  // An error ends the response: the connection's bytes are then unusable.
  core::Result<std::size_t> Feed(std::string_view bytes);
  // The connection ended: completes a body that runs to the close, an error
  // for any other that is not whole.
  core::Status End();

  // Once every byte read so far was fed: where the next bytes may be read
  // straight into the sink (BodySink::Room), no more than the body has
  // left, so that nothing past it is read. Empty when they must be fed; an
  // error when the sink stopped offering room for a body already read in
  // place (the parser no longer knows where that body stands).
  // `now`: the bytes have arrived and are read at once (BodySink::RoomForNow).
  core::Result<std::span<char>> Room(bool now);
  // The first `n` bytes of the last Room() were read.
  core::Status Placed(std::size_t n);

  bool HeadComplete() const { return head_.Complete(); }
  bool Done() const;
  // Whether any byte of a response arrived.
  bool GotSome() const { return gotSome_; }
  // Once Done: whether the connection may carry another request.
  bool KeepAlive() const;
  // Once the head is complete: the response without its body, and whether
  // it is a redirect the client follows (its Location).
  const Response& Head() const { return *response_; }
  bool IsFollowedRedirect() const { return discardBody_; }
  // Once Done: the response, its trailer joined; an error when its gzip
  // stream stopped inside a member.
  core::Result<Response> Finish();

 private:
  class Parser;
  friend class Parser;

  core::Status headDone(bool parserChunked);
  core::Status body(std::string_view bytes);

  BodySink& sink_;
  std::unique_ptr<Parser> parser_;
  ResponseHead head_;
  std::optional<Response> response_;
  std::optional<GzipDecoder> gzip_;
  bool discardBody_ = false;
  bool gotSome_ = false;
  // The body's bytes still to come once it is read in place; the parser is
  // then fed no more.
  std::optional<std::uint64_t> inPlaceLeft_;
  // Why the parser was stopped by what this class found (a bad head, the
  // sink's own error); the parser itself only knows that it was stopped.
  std::optional<core::Error> failure_;
};

}  // namespace httpclient
