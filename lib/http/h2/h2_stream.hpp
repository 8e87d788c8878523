#pragma once
// The state of one HTTP/2 stream on the server: its request as it arrives,
// the response its handler fills, and the times its deadlines run from.

#include <chrono>
#include <cstdint>
#include <optional>

#include "lib/http/message/body_budget.hpp"
#include "lib/http/h2/h2_outbox.hpp"
#include "lib/http/h2/h2_request.hpp"
#include "lib/http/message/message.hpp"

namespace http {

struct H2Stream {
  using Clock = std::chrono::steady_clock;

  H2Stream(std::int32_t streamId, std::uint64_t maxHeaderListSize, Clock::time_point now,
           BodyBudget& bodies)
      : id(streamId), head(maxHeaderListSize), bodyShare(bodies), openedAt(now) {}

  void CancelRequest() {
    if (req.ctx) req.ctx->Cancel();
  }

  std::int32_t id;
  H2RequestHead head;
  Request req;
  Response res;
  std::optional<H2BodyReader> body;  // set once the response is submitted with a body
  bool pieceRequested = false;       // the next piece of a streamed body is on its way
  // What req.body holds of the server's budget, and of the connection's
  // flow-control window until the session gives it back.
  BodyBudget::Share bodyShare;

  Clock::time_point openedAt;                  // the read time-out runs from here
  std::optional<Clock::time_point> writeDeadline;  // from the end of the request head
  bool requestComplete = false;  // the client ended its side
  bool answered = false;         // a response or a reset is on its way
  bool handlerRunning = false;
  bool timedOut = false;
  bool closed = false;           // nghttp2 has closed it; nothing more is sent
};

}  // namespace http
