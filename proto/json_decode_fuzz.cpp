// Decodes any bytes as an administration request body. The decoder must
// answer with a list or an error, and every text of a list must be valid
// UTF-8: the texts become cache keys and journal records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/core/utf8.hpp"
#include "proto/json_decode.hpp"

namespace {

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const auto rune = core::utf8::Decode(s);
    if (!rune.valid) return false;
    s.remove_prefix(rune.width);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto list = proto::json::DecodeListMember(body, "uris");
  if (!list) return 0;
  for (const auto& text : *list) {
    if (!validUtf8(text)) std::abort();
  }
  return 0;
}
