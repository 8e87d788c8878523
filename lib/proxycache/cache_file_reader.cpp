#include "lib/proxycache/cache_file_reader.hpp"

#include <algorithm>
// GCC 12 reports boost::optional's storage inside Beast's parser as maybe
// uninitialised when it inlines put(); the value is always set before use.
// (clang has no such warning and would report the unknown name.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <vector>

namespace proxycache {
namespace {

namespace beast_http = boost::beast::http;
using boost::beast::error_code;
using beast_view = boost::beast::string_view;

// Collects the fields and the body's pieces as views into the parsed
// buffer; Beast parses a contiguous buffer in place.
class viewParser final : public beast_http::basic_parser<false> {
 public:
  HeaderMap header;
  std::vector<std::string_view> bodyPieces;

 private:
  void on_request_impl(beast_http::verb, beast_view, beast_view, int, error_code&) override {}
  void on_response_impl(int, beast_view, int, error_code&) override {}

  void on_field_impl(beast_http::field, beast_view name, beast_view value,
                     error_code&) override {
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

  std::size_t on_body_impl(beast_view body, error_code&) override {
    if (!body.empty()) bodyPieces.emplace_back(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast_view body, error_code&) override {
    if (!body.empty()) bodyPieces.emplace_back(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  bool headerDone_ = false;
};

}  // namespace

std::expected<parsedCacheFile, cacheFileParseError> parseCacheFile(
    std::shared_ptr<const std::string> bytes) {
  viewParser parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(std::max<std::size_t>(bytes->size(), 1), std::numeric_limits<std::uint32_t>::max())));

  auto fail = [&](const error_code& ec) {
    return std::unexpected(cacheFileParseError{parser.is_header_done(), core::Error(ec.message())});
  };

  error_code ec;
  std::string_view rest = *bytes;
  while (!parser.is_done() && !rest.empty()) {
    const std::size_t used = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == beast_http::error::need_more) {
      ec = {};
    } else if (ec) {
      return fail(ec);
    }
    if (used == 0) break;
  }
  // A body without a length runs to the end of the file; anything else
  // still missing means the file was cut short.
  if (!parser.is_done()) {
    // Beast's end of input presumes some input: an empty file is no message.
    if (!parser.got_some()) return fail(beast_http::error::partial_message);
    parser.put_eof(ec);
    if (ec) return fail(ec);
  }

  parsedCacheFile parsed;
  parsed.header = std::move(parser.header);
  if (parser.bodyPieces.size() <= 1) {
    parsed.payload = parser.bodyPieces.empty() ? std::string_view{} : parser.bodyPieces.front();
    parsed.storage = std::move(bytes);
  } else {
    std::string joined;
    std::size_t total = 0;
    for (auto piece : parser.bodyPieces) total += piece.size();
    joined.reserve(total);
    for (auto piece : parser.bodyPieces) joined += piece;
    auto owned = std::make_shared<const std::string>(std::move(joined));
    parsed.payload = *owned;
    parsed.storage = std::move(owned);
  }
  return parsed;
}

}  // namespace proxycache
