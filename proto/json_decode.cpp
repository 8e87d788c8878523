#include "proto/json_decode.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <optional>

#include "lib/core/utf8.hpp"

namespace proto::json {
namespace {

using boost::json::string_view;
using boost::system::error_code;

// ASCII case folding, plus the two non-ASCII letters whose simple case
// folding leads to an ASCII one (U+017F long s, U+212A Kelvin sign), so a
// member name matches as it would under Unicode case-insensitive comparison.
bool foldEqual(std::string_view key, std::string_view asciiName) {
  auto lower = [](char32_t c) -> char32_t { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  std::size_t i = 0;
  for (char expected : asciiName) {
    if (i >= key.size()) return false;
    core::utf8::Rune r = core::utf8::Decode(key.substr(i));
    if (!r.valid) return false;
    char32_t c = r.value == 0x017F ? U's' : r.value == 0x212A ? U'k' : lower(r.value);
    if (c != lower(static_cast<unsigned char>(expected))) return false;
    i += r.width;
  }
  return i == key.size();
}

// SAX handler that follows the shape {"<member>": ["text", ...]} and notes
// the first value that does not fit it, while the parser goes on checking
// the syntax of the whole body.
class ListMemberHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit ListMemberHandler(std::string_view member) : member_(member) {}

  std::vector<std::string> TakeList() { return std::move(list_); }
  const std::optional<std::string>& ShapeError() const { return shapeError_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (depth_ > 0) noteMisfit("an object");
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    if (depth_ == 1 && memberMatches_) {
      list_.clear();
      inList_ = true;
    } else {
      noteMisfit("an array");
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    if (depth_ == 1) inList_ = false;
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    if (depth_ == 1) memberMatches_ = key_ == member_ || foldEqual(key_, member_);
    key_.clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    if (depth_ == 2 && inList_) {
      list_.push_back(std::move(text_));
    } else {
      noteMisfit("a string");
    }
    text_.clear();
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return noteMisfit("a number"); }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return noteMisfit("a number"); }
  bool on_double(double, string_view, error_code&) { return noteMisfit("a number"); }
  bool on_bool(bool, error_code&) { return noteMisfit("a boolean"); }

  bool on_null(error_code&) {
    if (depth_ == 0) return true;  // a null body: nothing given
    if (depth_ == 1 && memberMatches_) {
      list_.clear();
      return true;
    }
    return noteMisfit("null");
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // A value other than the expected ones, at `depth_`: a misfit when it is
  // the body itself, the member's value, or an element of the member's list;
  // anything inside other members is ignored.
  bool noteMisfit(std::string_view what) {
    if (shapeError_) return true;
    if (depth_ == 0) {
      shapeError_ = fmt::format("the request body is {}, not an object", what);
    } else if (depth_ == 1 && memberMatches_) {
      shapeError_ = fmt::format("member \"{}\" holds {}, not an array of strings", member_, what);
    } else if (depth_ == 2 && inList_) {
      shapeError_ = fmt::format("member \"{}\" holds {} in its array, not a string", member_, what);
    }
    return true;
  }

  const std::string member_;
  int depth_ = 0;
  bool memberMatches_ = false;  // the current member of the body object is the one sought
  bool inList_ = false;         // inside that member's array
  std::string key_;
  std::string text_;
  std::vector<std::string> list_;
  std::optional<std::string> shapeError_;
};

}  // namespace

core::Result<std::vector<std::string>> DecodeListMember(std::string_view body,
                                                        std::string_view member) {
  boost::json::parse_options options;
  options.max_depth = 10000;  // ignored members may nest deeply; the parser keeps its own stack
  boost::json::basic_parser<ListMemberHandler> parser(options, member);
  error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec) return core::Fail(fmt::format("{} at offset {}", ec.message(), used));
  if (used < body.size()) return core::Fail(fmt::format("text after the JSON value at offset {}", used));
  if (const auto& misfit = parser.handler().ShapeError()) return core::Fail(*misfit);
  return parser.handler().TakeList();
}

}  // namespace proto::json
