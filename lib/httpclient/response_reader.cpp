/*
 * Drives a Beast parser over the bytes of a response and sends the body to a sink. Feed pushes
 * bytes in; the parser's callbacks rebuild the head as lines for ResponseHead, and body bytes go
 * to the sink, through the gzip decoder when the head calls for it. A plain body of known length
 * can instead be put straight into the sink's memory with Room and Placed. End reports that the
 * connection closed, and Finish hands the Response over at the end.
 */
#include "lib/httpclient/response_reader.hpp"

// GCC 12 reports boost::optional's storage inside Beast's parser as maybe
// uninitialised when it inlines put(); the value is always set before use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

namespace httpclient {
namespace {

namespace beast_http = boost::beast::http;
using boost::beast::error_code;
using BeastView = boost::beast::string_view;

// Statuses whose Location a GET follows; 300 and 304 are answers of their own.
bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Runs `fn`, turning an exception (an allocation that failed) into this
// response's error: one answer may fail its own request, never the process.
template <class Fn>
core::Status guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    // This handler has to stand before the one for std::exception, its base class, which would
    // otherwise catch it.
    return core::Fail("out of memory");
  } catch (const std::exception& e) {
    return core::Fail(e.what());
  }
}

}  // namespace

// Hands the head to ResponseHead line by line, as the server framed it, and
// the body to the reader.
class ResponseReader::Parser final : public beast_http::basic_parser<false> {
 public:
  explicit Parser(ResponseReader& reader) : reader_(reader) {
    header_limit(kHeadLimitBytes);
    // Lifts Beast's default cap, which would refuse a large body; the bytes go on to the sink as
    // they come.
    body_limit(boost::none);
  }

 private:
  // The base class demands this override, but a parser instantiated with false reads responses
  // only.
  void on_request_impl(beast_http::verb, BeastView, BeastView, int, error_code&) override {}

  void on_response_impl(int status, BeastView reason, int version, error_code& ec) override {
    // Beast gives the version as one number: 11 becomes "1.1".
    std::string line = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) +
                       " " + std::to_string(status);
    if (!reason.empty()) line.append(" ").append(reason.data(), reason.size());
    feed(line, ec);
  }

  void on_field_impl(beast_http::field, BeastView name, BeastView value, error_code& ec) override {
    std::string line(name.data(), name.size());
    line.append(": ").append(value.data(), value.size());
    feed(line, ec);
  }

  void on_header_impl(error_code& ec) override {
    // The empty line is what makes ResponseHead treat the head as ended.
    if (auto fed = reader_.head_.Feed(""); !fed) return stop(fed.error(), ec);
    if (!reader_.head_.Complete()) return;  // an informational head
    if (auto done = reader_.headDone(chunked()); !done) stop(done.error(), ec);
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(BeastView bytes, error_code& ec) override { return body(bytes, ec); }

  void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, BeastView bytes, error_code& ec) override {
    return body(bytes, ec);
  }

  void on_finish_impl(error_code&) override {}

  void feed(std::string_view line, error_code& ec) {
    if (auto fed = reader_.head_.Feed(line); !fed) stop(fed.error(), ec);
  }

  std::size_t body(BeastView bytes, error_code& ec) {
    if (auto written = reader_.body(std::string_view(bytes.data(), bytes.size())); !written) {
      stop(written.error(), ec);
      // With `ec` set the parser stops, so no bytes are claimed as used.
      return 0;
    }
    return bytes.size();
  }

  void stop(core::Error why, error_code& ec) {
    // Beast can carry only an error code, so the real reason is kept aside and bad_value merely
    // halts the parser. Feed prefers failure_ and falls back on the code's own message for errors
    // Beast found itself.
    reader_.failure_ = std::move(why);
    ec = beast_http::error::bad_value;
  }

  ResponseReader& reader_;
};

ResponseReader::ResponseReader(BodySink& sink)
    : sink_(sink), parser_(std::make_unique<Parser>(*this)) {}

// Defined here because the unique_ptr can delete a Parser only where that class is complete.
ResponseReader::~ResponseReader() = default;

// Returns how many bytes were used, which can be fewer than given: bytes past the end of the
// response are left alone.
core::Result<std::size_t> ResponseReader::Feed(std::string_view bytes) {
  std::size_t usedAll = 0;
  while (!bytes.empty() && !Done()) {
    gotSome_ = true;
    error_code ec;
    const std::size_t used =
        parser_->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    usedAll += used;
    // The unused tail is not kept here, so the caller has to pass it again together with the bytes
    // that follow.
    if (ec == beast_http::error::need_more) break;
    if (ec)
      return std::unexpected(
          failure_.value_or(core::Error("malformed HTTP response: " + ec.message())));
    // An informational head ends its message; the final one follows.
    if (parser_->is_done() && !head_.Complete()) parser_ = std::make_unique<Parser>(*this);
  }
  return usedAll;
}

core::Status ResponseReader::End() {
  if (Done()) return {};
  // got_some speaks for the current parser only, which is new after an informational head;
  // gotSome_ remembers that the server had already sent something.
  if (!parser_->got_some())
    return core::Fail(gotSome_ ? "unexpected EOF"
                               : "server closed the connection before answering");
  error_code ec;
  // This completes a body that runs until close; one short of its length or last chunk gives an
  // error.
  parser_->put_eof(ec);
  if (ec)
    return core::Fail(HeadComplete() ? "unexpected EOF"
                                     : "unexpected EOF reading the response head");
  return {};
}

core::Result<std::span<char>> ResponseReader::Room(bool now) {
  const bool started = inPlaceLeft_.has_value();
  if (!started) {
    // Chunked, gzip and discarded bodies need each byte to pass through the parser or decoder, so
    // they get an empty span, which means the caller should go on with Feed.
    const bool eligible = head_.Complete() && !discardBody_ && !gzip_ && !parser_->is_done() &&
                          !parser_->chunked() && parser_->content_length_remaining();
    if (!eligible) return std::span<char>();
  } else if (*inPlaceLeft_ == 0) {
    return std::span<char>();
  }
  const std::span<char> room = now ? sink_.RoomForNow() : sink_.Room();
  if (room.empty()) {
    if (!started) return room;
    return std::unexpected(core::Error("the sink took no more of the body"));
  }
  // From here the parser sees no more of the body and inPlaceLeft_ counts it. With a length of 100
  // and 30 bytes already fed, 70 are left; placing 64 leaves 6, so the next room is at most 6.
  if (!started) inPlaceLeft_ = *parser_->content_length_remaining();
  return room.first(std::min<std::uint64_t>(room.size(), *inPlaceLeft_));
}

core::Status ResponseReader::Placed(std::size_t n) {
  // Room must have given space first, as that sets inPlaceLeft_, and `n` must not exceed that
  // space: the count is unsigned.
  gotSome_ = true;
  *inPlaceLeft_ -= n;
  return guarded([&] { return sink_.Placed(n); });
}

bool ResponseReader::Done() const {
  // An unset inPlaceLeft_ does not equal 0, so a body that was never placed directly is done only
  // when the parser says so.
  return head_.Complete() && (parser_->is_done() || inPlaceLeft_ == std::uint64_t{0});
}

bool ResponseReader::KeepAlive() const {
  return Done() && parser_->keep_alive() && !response_->close;
}

core::Result<Response> ResponseReader::Finish() {
  if (gzip_) {
    // A gzip stream can be cut although the outer framing was complete, which only the decoder can
    // tell.
    if (auto finished = gzip_->Finish(); !finished) return std::unexpected(finished.error());
  }
  // Moves the response out, so this is for one call, after the head is complete.
  Response response = std::move(*response_);
  // response_ was built when the head ended, before trailer fields could arrive.
  response.trailer = head_.Trailer();
  return response;
}

core::Status ResponseReader::headDone(bool parserChunked) {
  return guarded([&]() -> core::Status {
    auto built = head_.Build(/*gzipOffered=*/true);
    if (!built) return std::unexpected(built.error());
    // The parser frames the body; a head it reads otherwise than the
    // caller's view does is refused rather than read one way and told another.
    if (built->chunked != parserChunked)
      return core::Fail("ambiguous framing of the response body");
    const Response& meta = response_.emplace(std::move(*built));
    // The body of a redirect to follow is no answer for the caller, so the sink gets neither Begin
    // nor any bytes of it.
    discardBody_ = isFollowedRedirect(meta.statusCode) && meta.header.contains("Location");
    if (discardBody_) return {};
    if (meta.uncompressed) gzip_.emplace();
    return sink_.Begin(meta);
  });
}

core::Status ResponseReader::body(std::string_view bytes) {
  // Discarded bytes still count as read, so the parser reaches the end of the message and the
  // connection can be kept.
  if (discardBody_ || bytes.empty()) return {};
  return guarded([&]() -> core::Status {
    if (!gzip_) return sink_.Write(bytes);
    return gzip_->Write(bytes, [this](std::string_view decoded) { return sink_.Write(decoded); });
  });
}

}  // namespace httpclient
