/*
 * Turns the lines of a response head into a Response with its framing worked out. Feed sends each
 * line to the status line parser or the field parser, and an empty line after a non-1xx status
 * completes the head; fields after that go to the trailer. Build then works on a copy of what was
 * gathered, so it can be called only once the head is complete but leaves the stored fields as
 * they came.
 */
#include "lib/httpclient/response_head.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "lib/core/ascii.hpp"
#include "lib/http/message/message.hpp"

namespace httpclient {
namespace {

std::string_view stripLineEnd(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Whether any comma-separated element of the field's values is `token`.
bool hasToken(const Header& header, const std::string& name, std::string_view token) {
  auto it = header.find(name);
  if (it == header.end()) return false;
  for (const auto& value : it->second) {
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Without a further comma the position is npos and substr takes all that is left, so the
      // last element is compared too.
      if (http::EqualFold(core::TrimBlanks(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// For these statuses Build sets the length to 0 whatever Content-Length says.
bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

core::Result<std::int64_t> parseContentLength(const std::vector<std::string>& values) {
  // Repeated fields are accepted only when they agree.
  std::string_view first = core::TrimBlanks(values.front());
  for (const auto& v : values) {
    if (core::TrimBlanks(v) != first) return core::Fail("http: message cannot contain multiple Content-Length headers");
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
  // from_chars takes a leading minus, so "-0" would pass as 0 without the sign test. Comparing
  // `end` refuses "12x", and a number too large for 64 bits sets `ec`. The empty test has to come
  // before first[0] is read.
  if (first.empty() || ec != std::errc() || end != first.data() + first.size() || n < 0 ||
      first[0] == '+' || first[0] == '-') {
    return core::Fail("bad Content-Length \"" + std::string(first) + "\"");
  }
  return n;
}

}  // namespace

core::Status ResponseHead::Feed(std::string_view raw) {
  std::string_view line = stripLineEnd(raw);
  if (complete_) {
    // After the final head only trailers of a chunked body arrive.
    if (line.empty()) return {};
    return feedField(line, response_.trailer);
  }
  if (line.starts_with("HTTP/")) return feedStatusLine(line);
  if (!sawStatus_) return core::Fail("malformed HTTP response \"" + std::string(line) + "\"");
  if (line.empty()) {
    // A 100 head leaves complete_ false, so the next status line starts afresh.
    if (response_.statusCode >= 200 || response_.statusCode < 100) complete_ = true;
    return {};
  }
  return feedField(line, response_.header);
}

core::Status ResponseHead::feedStatusLine(std::string_view line) {
  // Drops all that an informational head left behind. Clearing lastName_ as well makes a folded
  // line straight after the status line an error, since it has no field to continue.
  response_ = Response{};
  sawStatus_ = true;
  lastName_.clear();
  auto malformed = [&] { return core::Fail("malformed HTTP response \"" + std::string(line) + "\""); };
  // "HTTP/" major "." minor SP 3DIGIT [SP reason]
  if (line.size() < 12 || line[6] != '.' || line[8] != ' ' || !std::isdigit(static_cast<unsigned char>(line[5])) ||
      !std::isdigit(static_cast<unsigned char>(line[7]))) {
    return malformed();
  }
  response_.protoMajor = line[5] - '0';
  response_.protoMinor = line[7] - '0';
  std::string_view code = line.substr(9, 3);
  if (!std::ranges::all_of(code, [](unsigned char c) { return std::isdigit(c); })) return malformed();
  response_.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (line.size() > 12) {
    if (line[12] != ' ') return malformed();
    response_.reason = std::string(line.substr(13));
  }
  return {};
}

core::Status ResponseHead::feedField(std::string_view line, Header& into) {
  // Feed never passes an empty line here, which front() relies on.
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding continues the previous field's last value.
    auto it = into.find(lastName_);
    // The lookup is in `into`, so a folded line that opens the trailer fails even though lastName_
    // still names a field of the head.
    if (lastName_.empty() || it == into.end()) {
      return core::Fail("malformed MIME header initial line: \"" + std::string(line) + "\"");
    }
    std::string& value = it->second.back();
    std::string_view more = core::TrimBlanks(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return {};
  }
  auto colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() ||
      !std::ranges::all_of(name, [](unsigned char c) { return core::IsTokenChar(c); })) {
    return core::Fail("malformed MIME header line: \"" + std::string(line) + "\"");
  }
  // The canonical name gathers "X-Multi" and "x-multi" under one key, with their values in arrival
  // order.
  lastName_ = http::CanonicalHeaderKey(name);
  into[lastName_].emplace_back(core::TrimBlanks(line.substr(colon + 1)));
  return {};
}

core::Result<Response> ResponseHead::Build(bool gzipOffered) const {
  if (!complete_) return core::Fail("incomplete response head");
  Response r = response_;
  Header& h = r.header;

  bool hasClose = hasToken(h, "Connection", "close");
  if (r.protoMajor < 1) {
    r.close = true;
  } else if (r.protoMajor == 1 && r.protoMinor == 0) {
    // HTTP/1.0 closes unless keep-alive is asked for; here the Connection field stays in the
    // header.
    r.close = hasClose || !hasToken(h, "Connection", "keep-alive");
  } else {
    r.close = hasClose;
    // The flag carries it; the field would only say it twice.
    if (hasClose) h.erase("Connection");
  }

  if (auto te = h.find("Transfer-Encoding"); te != h.end()) {
    // Copied out first, because the erase destroys the node that holds the values.
    auto values = te->second;
    h.erase(te);
    if (r.protoMajor > 1 || (r.protoMajor == 1 && r.protoMinor >= 1)) {
      if (values.size() != 1 || !http::EqualFold(core::TrimBlanks(values[0]), "chunked")) {
        return core::Fail("unsupported transfer encoding");
      }
      // Chunking decides where the body ends, so a length sent beside it is dropped.
      h.erase("Content-Length");
      r.chunked = true;
    }
  }

  std::optional<std::int64_t> length;
  if (!bodyAllowedForStatus(r.statusCode)) {
    // A known length also keeps a 204 without Content-Length from being marked as running until
    // close.
    length = 0;
  } else if (!r.chunked) {
    if (auto cl = h.find("Content-Length"); cl != h.end()) {
      auto n = parseContentLength(cl->second);
      if (!n) return std::unexpected(n.error());
      // Agreeing repeats shrink to one plain number: "3" and "3" become a single "3".
      cl->second = {std::to_string(*n)};
      length = *n;
    } else {
      r.close = true;  // the body runs until the server closes the connection
    }
  }
  r.contentLength = length;

  if (r.chunked) {
    if (auto tr = h.find("Trailer"); tr != h.end()) {
      // The set sorts the names and drops repeats.
      std::set<std::string> names;
      for (const auto& value : tr->second) {
        std::string_view rest = value;
        while (!rest.empty()) {
          auto comma = rest.find(',');
          auto name = core::TrimBlanks(rest.substr(0, comma));
          if (!name.empty()) {
            auto key = http::CanonicalHeaderKey(name);
            if (key == "Transfer-Encoding" || key == "Trailer" || key == "Content-Length") {
              return core::Fail("bad trailer key \"" + key + "\"");
            }
            names.insert(key);
          }
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
      h.erase(tr);
      r.trailerNames.assign(names.begin(), names.end());
    }
  }

  // An absent length also differs from 0, so chunked and close-delimited bodies are covered; only
  // a body known to be empty keeps its fields.
  if (gzipOffered && length != 0) {
    if (auto ce = h.find("Content-Encoding");
        ce != h.end() && http::EqualFold(ce->second.front(), "gzip")) {
      h.erase(ce);
      h.erase("Content-Length");
      r.contentLength.reset();
      r.uncompressed = true;
    }
  }
  return r;
}

}  // namespace httpclient
