#pragma once
// The administration protocol's error record and its six kinds. A record
// travels through the code base as a core::Error (AsError), so that callers
// can wrap it and still recognise it with Is(), and the handler can recover
// the record itself (AsWebRPCError) to write the error body.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/core/error.hpp"

namespace proto {

struct WebRPCError {
  std::string Name;         // "error": the kind's name, such as "WebrpcBadRoute"
  std::int64_t Code = 0;    // "code"
  std::string Message;      // "msg": the kind's fixed message
  std::string Cause;        // "cause", left out of the body when empty
  std::int64_t HTTPStatus = 0;  // "status"
  std::optional<core::Error> cause;  // not written; reached through Unwrap and Is

  // "Name Code: Message: cause" when there is a cause, else "Name Code: Message".
  std::string Error() const;

  // Another record matches when the codes are equal, whatever else differs;
  // any other error matches when it is the cause or something the cause wraps.
  bool Is(const WebRPCError& target) const { return Code == target.Code; }
  bool Is(const core::Error& target) const;

  const core::Error* Unwrap() const { return cause ? &*cause : nullptr; }

  // The record as an error value: its text is Error(), its cause stays
  // attached, and Is() against another record's AsError() compares codes.
  core::Error AsError() const;
};

// Kinds, each without a cause.
inline const WebRPCError ErrWebrpcEndpoint{"WebrpcEndpoint", 0, "endpoint error", "", 400, {}};
inline const WebRPCError ErrWebrpcBadRoute{"WebrpcBadRoute", -2, "bad route", "", 404, {}};
inline const WebRPCError ErrWebrpcBadMethod{"WebrpcBadMethod", -3, "bad method", "", 405, {}};
inline const WebRPCError ErrWebrpcBadRequest{"WebrpcBadRequest", -4, "bad request", "", 400, {}};
inline const WebRPCError ErrWebrpcBadResponse{"WebrpcBadResponse", -5, "bad response", "", 500, {}};
inline const WebRPCError ErrWebrpcServerPanic{"WebrpcServerPanic", -6, "server panic", "", 500, {}};

// A copy of `rpcErr` with `cause` attached and its text, as it reads now, in Cause.
WebRPCError ErrorWithCause(const WebRPCError& rpcErr, const core::Error& cause);

// The record when `err` itself is one (not when it merely wraps one).
std::optional<WebRPCError> AsWebRPCError(const core::Error& err);

}  // namespace proto
