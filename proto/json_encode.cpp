#include "proto/json_encode.hpp"

#include <fmt/format.h>

#include "lib/core/json_string.hpp"

namespace proto::json {
namespace {

void appendMember(std::string& out, std::string_view name) {
  AppendString(out, name);
  out += ':';
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  core::AppendJSONString(out, s, core::JSONEscape::kHTMLSafe);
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
