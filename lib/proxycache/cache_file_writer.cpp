/*
 * Turns an answer into the bytes of an HTTP/1.x message and writes them to a descriptor. The head,
 * chunk size lines and last chunk are built as texts; layoutCacheFile strings them together with
 * views of the body, and the layout updates its size and CRC-32 as each piece is added.
 * writeCacheFile then passes the pieces to writev without joining them, so the answer's body must
 * stay alive and unchanged until it returns.
 */
#include "lib/proxycache/cache_file_writer.hpp"

#include <fmt/format.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <climits>
#include <set>

#include "lib/core/ascii.hpp"
#include "lib/http/message/message.hpp"
#include "lib/proxycache/crc32.hpp"
#include "lib/proxycache/header_map.hpp"

namespace proxycache {
namespace {

namespace beast_http = boost::beast::http;

// A name that is not a token would make the file unreadable, so such a
// field is left out rather than written.
bool validFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return core::IsTokenChar(static_cast<unsigned char>(c)); });
}

// A value may not break the line it sits on.
std::string cleanValue(std::string_view value) {
  std::string out(value);
  // Replacing comes before trimming, so a line break at either end is trimmed as well:
  // "a\r\nb\r\n" becomes "a  b". A value of blanks alone becomes empty, and its field is still
  // written.
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  const auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

// cacheFileHead writes these itself from the answer's framing members; copying them from the
// header too could state the framing twice. The match is exact, so names must have this spelling.
bool isFramingField(std::string_view name) {
  return name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

std::string fieldLines(const HeaderMap& header, bool skipFraming) {
  std::string out;
  for (const auto& [name, values] : header) {
    if (skipFraming && isFramingField(name)) continue;
    if (!validFieldName(name)) continue;
    for (const auto& value : values) {
      out += name;
      out += ": ";
      out += cleanValue(value);
      out += "\r\n";
    }
  }
  return out;
}

bool headerHasToken(const HeaderMap& header, std::string_view field, std::string_view token) {
  auto it = header.find(std::string(field));
  if (it == header.end()) return false;
  for (const auto& value : it->second) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // The npos check is needed: npos + 1 wraps to 0, which would leave the rest unchanged and
      // the loop without an end.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      const auto first = item.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
      if (http::EqualFold(item, token)) return true;
    }
  }
  return false;
}

std::string reasonPhrase(const httpclient::Response& response) {
  if (!response.reason.empty()) return response.reason;
  // Without a reason from upstream the standard phrase is used; a code Beast does not know, such
  // as 299, gives "status code 299".
  const auto status = beast_http::int_to_status(static_cast<unsigned>(response.statusCode));
  if (status != beast_http::status::unknown) return std::string(beast_http::obsolete_reason(status));
  return fmt::format("status code {}", response.statusCode);
}

}  // namespace

std::string cacheFileHead(const httpclient::Response& response) {
  std::string head = fmt::format("HTTP/{}.{} {:03d} {}\r\n", response.protoMajor, response.protoMinor,
                                 response.statusCode, reasonPhrase(response));
  if (response.close && !headerHasToken(response.header, "Connection", "close")) {
    head += "Connection: close\r\n";
  }
  if (response.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    // The set sorts the names and drops duplicates, so the Trailer line does not depend on the
    // order they were announced in.
    std::set<std::string> announced;
    for (const auto& name : response.trailerNames) {
      announced.insert(http::CanonicalHeaderKey(name));
    }
    if (!announced.empty()) {
      head += "Trailer: " + fmt::format("{}", fmt::join(announced, ",")) + "\r\n";
    }
  } else if (response.contentLength && *response.contentLength > 0) {
    head += fmt::format("Content-Length: {}\r\n", *response.contentLength);
  }
  head += fieldLines(response.header, true);
  // A zero length goes after the fields, a positive one before them. With neither chunks nor a
  // length no framing line is written, and the body runs to the end of the file.
  if (!response.chunked && response.contentLength && *response.contentLength == 0) {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  return head;
}

// The size is in hex without a prefix: a full chunk of 32768 bytes gives "8000".
std::string chunkSizeLine(std::size_t size) { return fmt::format("{:x}\r\n", size); }

std::string lastChunk(const HeaderMap& trailer) { return "0\r\n" + fieldLines(trailer, false) + "\r\n"; }

std::string CacheFileLayout::Bytes() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  for (auto piece : pieces_) out += piece;
  return out;
}

void CacheFileLayout::AppendText(std::string text) {
  owned_.push_back(std::move(text));
  // The view must be of the stored string, since the parameter is gone on return.
  AppendBorrowed(owned_.back());
}

void CacheFileLayout::AppendBorrowed(std::string_view bytes) {
  if (bytes.empty()) return;
  pieces_.push_back(bytes);
  size_ += static_cast<std::int64_t>(bytes.size());
  // The CRC continues from the previous piece, so pieces must be appended in file order.
  checksum_ = crc32(bytes, checksum_);
}

core::Result<CacheFileLayout> layoutCacheFile(const httpclient::Response& response) {
  const auto bodySize = static_cast<std::int64_t>(response.body.size());
  if (!response.chunked && response.contentLength && *response.contentLength != bodySize) {
    return core::Fail(
        fmt::format("http: ContentLength={} with Body length {}", *response.contentLength, bodySize));
  }

  CacheFileLayout layout;
  layout.AppendText(cacheFileHead(response));
  if (!response.chunked) {
    layout.AppendBorrowed(response.body);
    return layout;
  }
  const std::string_view body = response.body;
  // A body of 70000 bytes gives chunks of 32768, 32768 and 4464. An empty body skips the loop, as
  // a chunk of size zero would mark the end.
  for (std::size_t offset = 0; offset < body.size(); offset += kCacheFileChunkSize) {
    const auto chunk = body.substr(offset, kCacheFileChunkSize);
    layout.AppendText(chunkSizeLine(chunk.size()));
    layout.AppendBorrowed(chunk);
    layout.AppendText("\r\n");
  }
  layout.AppendText(lastChunk(response.trailer));
  return layout;
}

core::Status writeCacheFile(int fd, const CacheFileLayout& layout) {
  std::vector<iovec> vec;
  vec.reserve(layout.Pieces().size());
  for (auto piece : layout.Pieces()) {
    vec.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t next = 0;
  while (next < vec.size()) {
    // Each chunk adds three pieces, so a large body can pass IOV_MAX, above which writev fails
    // with EINVAL.
    const int count = static_cast<int>(std::min<std::size_t>(vec.size() - next, IOV_MAX));
    const ssize_t written = ::writev(fd, vec.data() + next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoError("", errno));
    }
    // Skip what went out; a short write leaves part of one piece behind.
    auto left = static_cast<std::size_t>(written);
    // With pieces of 10, 4 and 6 bytes and 12 written, the first is skipped and 2 are left; the
    // second then starts 2 bytes further on with 2 to go.
    while (next < vec.size() && left >= vec[next].iov_len) {
      left -= vec[next].iov_len;
      ++next;
    }
    if (left > 0) {
      vec[next].iov_base = static_cast<char*>(vec[next].iov_base) + left;
      vec[next].iov_len -= left;
    }
  }
  return {};
}

}  // namespace proxycache
