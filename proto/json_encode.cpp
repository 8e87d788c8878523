#include "proto/json_encode.hpp"

#include <fmt/format.h>

#include "proto/utf8.hpp"

namespace proto::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

void appendAscii(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '<':
    case '>':
    case '&': appendUnicodeEscape(out, static_cast<unsigned char>(c)); return;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        appendUnicodeEscape(out, static_cast<unsigned char>(c));
      } else {
        out += c;
      }
  }
}

void appendMember(std::string& out, std::string_view name) {
  AppendString(out, name);
  out += ':';
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      appendAscii(out, s[i]);
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      // Valid JSON, but they end a line in JavaScript source.
      appendUnicodeEscape(out, static_cast<unsigned>(r.value));
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out += '"';
}

std::string EncodeListBody(std::string_view member, const std::vector<std::string>& values) {
  std::string out = "{";
  appendMember(out, member);
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    AppendString(out, values[i]);
  }
  out += "]}";
  return out;
}

std::string EncodeBoolBody(std::string_view member, bool value) {
  std::string out = "{";
  appendMember(out, member);
  out += value ? "true" : "false";
  out += '}';
  return out;
}

std::string EncodeError(const WebRPCError& err) {
  std::string out = "{";
  appendMember(out, "error");
  AppendString(out, err.Name);
  out += ',';
  appendMember(out, "code");
  out += fmt::format("{}", err.Code);
  out += ',';
  appendMember(out, "msg");
  AppendString(out, err.Message);
  if (!err.Cause.empty()) {
    out += ',';
    appendMember(out, "cause");
    AppendString(out, err.Cause);
  }
  out += ',';
  appendMember(out, "status");
  out += fmt::format("{}", err.HTTPStatus);
  out += '}';
  return out;
}

}  // namespace proto::json
