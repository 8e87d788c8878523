#pragma once
// Compact JSON output for the administration protocol, byte for byte as the
// controlling application's other peers write it: no blanks, members in the
// record's order, and texts escaped so that they are safe to embed in HTML
// ("<", ">", "&", U+2028 and U+2029 as \u escapes; bytes that are not UTF-8
// as \ufffd).

#include <string>
#include <string_view>
#include <vector>

#include "proto/webrpc_error.hpp"

namespace proto::json {

// Appends `s` as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view s);

// {"<member>":["a","b"]}; an empty list is [].
std::string EncodeListBody(std::string_view member, const std::vector<std::string>& values);
// {"<member>":true}
std::string EncodeBoolBody(std::string_view member, bool value);
// {"error":...,"code":...,"msg":...,"cause":...,"status":...}, "cause" only when not empty.
std::string EncodeError(const WebRPCError& err);

}  // namespace proto::json
