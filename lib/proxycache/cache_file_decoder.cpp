#include "lib/proxycache/cache_file_decoder.hpp"

// GCC 12 reports boost::optional's storage inside Beast's parser as maybe
// uninitialised when it inlines put(); the value is always set before use.
// (clang has no such warning and would report the unknown name.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace proxycache {

namespace beast_http = boost::beast::http;
using boost::beast::error_code;
using BeastView = boost::beast::string_view;

// Collects the fields and the body's pieces as views into the bytes fed.
class CacheFileDecoder::Parser final : public beast_http::basic_parser<false> {
 public:
  HeaderMap header;
  std::vector<std::string_view>* body = nullptr;

 private:
  void on_request_impl(beast_http::verb, BeastView, BeastView, int, error_code&) override {}
  void on_response_impl(int, BeastView, int, error_code&) override {}

  void on_field_impl(beast_http::field, BeastView name, BeastView value, error_code&) override {
    // Fields after the last chunk are trailers, which the asset does not carry.
    if (headerDone_) return;
    addHeader(header, std::string_view(name), std::string_view(value));
  }

  void on_header_impl(error_code&) override {
    headerDone_ = true;
    // The framing was for the file; the client's own framing is the server's.
    header.erase("Transfer-Encoding");
    if (chunked()) {
      header.erase("Content-Length");
      header.erase("Trailer");
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(BeastView bytes, error_code&) override {
    if (!bytes.empty()) body->emplace_back(bytes.data(), bytes.size());
    return bytes.size();
  }

  void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, BeastView bytes, error_code&) override {
    if (!bytes.empty()) body->emplace_back(bytes.data(), bytes.size());
    return bytes.size();
  }

  void on_finish_impl(error_code&) override {}

  bool headerDone_ = false;
};

CacheFileDecoder::CacheFileDecoder(std::uint32_t headerLimit) : parser_(std::make_unique<Parser>()) {
  // Not eager until the head is done: Feed stops right after it, so callers
  // learn where the body begins.
  parser_->eager(false);
  parser_->body_limit(boost::none);
  parser_->header_limit(std::max<std::uint32_t>(headerLimit, 1));
}

CacheFileDecoder::~CacheFileDecoder() = default;

std::expected<std::size_t, CacheFileParseError> CacheFileDecoder::Feed(std::string_view bytes,
                                                                      std::vector<std::string_view>& body) {
  parser_->body = &body;
  std::size_t usedAll = 0;
  while (!parser_->is_done() && !bytes.empty()) {
    const bool headBefore = parser_->is_header_done();
    error_code ec;
    const std::size_t used = parser_->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    usedAll += used;
    if (ec && ec != beast_http::error::need_more) {
      return std::unexpected(CacheFileParseError{parser_->is_header_done(), core::Error(ec.message())});
    }
    if (!headBefore && parser_->is_header_done()) {
      parser_->eager(true);
      break;
    }
    if (used == 0 || ec == beast_http::error::need_more) break;
  }
  return usedAll;
}

std::expected<void, CacheFileParseError> CacheFileDecoder::End() {
  if (parser_->is_done()) return {};
  // Beast's end of input presumes some input: an empty file is no message.
  error_code ec = parser_->got_some() ? error_code{} : beast_http::error::partial_message;
  if (!ec) parser_->put_eof(ec);
  if (ec) return std::unexpected(CacheFileParseError{parser_->is_header_done(), core::Error(ec.message())});
  return {};
}

bool CacheFileDecoder::HeaderDone() const { return parser_->is_header_done(); }
bool CacheFileDecoder::Done() const { return parser_->is_done(); }
bool CacheFileDecoder::Chunked() const { return parser_->chunked(); }

std::optional<std::uint64_t> CacheFileDecoder::ContentLength() const {
  if (auto length = parser_->content_length()) return *length;
  return std::nullopt;
}

HeaderMap& CacheFileDecoder::Header() { return parser_->header; }

}  // namespace proxycache
