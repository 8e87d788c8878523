/*
 * Packs a protocol error record into a core::Error and gets it back: the code goes into the kind
 * string, such as "proto.WebRPCError -2", and a copy of the whole record travels as the payload.
 */
#include "proto/webrpc_error.hpp"

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace proto {
namespace {

constexpr std::string_view kKindPrefix = "proto.WebRPCError ";

// Errors of equal codes share a kind, which is how core::Error::Is compares
// records by code.
std::string kindOf(std::int64_t code) { return fmt::format("{}{}", kKindPrefix, code); }

}  // namespace

std::string WebRPCError::Error() const {
  if (cause) return fmt::format("{} {}: {}: {}", Name, Code, Message, cause->Message());
  return fmt::format("{} {}: {}", Name, Code, Message);
}

bool WebRPCError::Is(const core::Error& target) const {
  // When the target is a record, the codes alone decide; on a mismatch the cause is not searched.
  if (auto other = AsWebRPCError(target)) return Is(*other);
  return cause && cause->Is(target);
}

core::Error WebRPCError::AsError() const {
  auto payload = std::make_shared<const WebRPCError>(*this);
  if (cause) return core::Error::WithKind(Error(), kindOf(Code), std::move(payload), *cause);
  return core::Error::WithKind(Error(), kindOf(Code), std::move(payload));
}

WebRPCError ErrorWithCause(const WebRPCError& rpcErr, const core::Error& cause) {
  WebRPCError out = rpcErr;
  out.cause = cause;
  out.Cause = cause.Message();
  return out;
}

std::optional<WebRPCError> AsWebRPCError(const core::Error& err) {
  // The prefix is tested before the payload is read, so errors of other kinds drop out here; a
  // matching kind with no such payload still gives nullopt.
  if (!err.Kind().starts_with(kKindPrefix)) return std::nullopt;
  const auto* record = err.Payload<WebRPCError>();
  if (record == nullptr) return std::nullopt;
  return *record;
}

}  // namespace proto
