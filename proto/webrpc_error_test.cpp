/*
 * Exercises the error records by themselves, with no server or handler. The tests take the fixed
 * kinds, attach causes through ErrorWithCause, turn the results into core::Error values with
 * AsError, and check text, comparison and recovery. No state passes between tests, since the kinds
 * are constants and causes are attached to copies.
 */
#include "proto/webrpc_error.hpp"

#include <gtest/gtest.h>

namespace proto {
namespace {

struct KindCase {
  const WebRPCError* kind;
  const char* name;
  int64_t code;
  const char* message;
  int64_t status;
};

TEST(WebRPCErrorTest, KindsCarryTheirFixedFields) {
  const KindCase cases[] = {
      {&ErrWebrpcEndpoint, "WebrpcEndpoint", 0, "endpoint error", 400},
      {&ErrWebrpcBadRoute, "WebrpcBadRoute", -2, "bad route", 404},
      {&ErrWebrpcBadMethod, "WebrpcBadMethod", -3, "bad method", 405},
      {&ErrWebrpcBadRequest, "WebrpcBadRequest", -4, "bad request", 400},
      {&ErrWebrpcBadResponse, "WebrpcBadResponse", -5, "bad response", 500},
      {&ErrWebrpcServerPanic, "WebrpcServerPanic", -6, "server panic", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.kind->Name, c.name);
    EXPECT_EQ(c.kind->Code, c.code);
    EXPECT_EQ(c.kind->Message, c.message);
    EXPECT_EQ(c.kind->Cause, "");
    EXPECT_EQ(c.kind->HTTPStatus, c.status);
    EXPECT_EQ(c.kind->Unwrap(), nullptr);
  }
}

TEST(WebRPCErrorTest, ErrorTextWithAndWithoutCause) {
  EXPECT_EQ(ErrWebrpcBadRoute.Error(), "WebrpcBadRoute -2: bad route");
  EXPECT_EQ(ErrWebrpcEndpoint.Error(), "WebrpcEndpoint 0: endpoint error");
  const auto withCause = ErrorWithCause(ErrWebrpcBadRequest, core::Error("boom"));
  EXPECT_EQ(withCause.Error(), "WebrpcBadRequest -4: bad request: boom");
  // AsError takes its text from Error(), so the message already includes the cause's text.
  EXPECT_EQ(withCause.AsError().Message(), withCause.Error());
}

TEST(WebRPCErrorTest, ErrorWithCauseCopiesAndLeavesTheKindAlone) {
  const core::Error cause("disk full");
  const auto e = ErrorWithCause(ErrWebrpcEndpoint, cause);
  EXPECT_EQ(e.Cause, "disk full");
  ASSERT_NE(e.Unwrap(), nullptr);
  EXPECT_TRUE(e.Unwrap()->Is(cause));
  EXPECT_EQ(e.HTTPStatus, 400);
  EXPECT_EQ(ErrWebrpcEndpoint.Cause, "");
  EXPECT_FALSE(ErrWebrpcEndpoint.cause.has_value());
}

TEST(WebRPCErrorTest, IsComparesCodesOnly) {
  const auto routeWithCause = ErrorWithCause(ErrWebrpcBadRoute, core::Error("x"));
  // Differs from ErrWebrpcBadRoute in every field but the code; -2 equals -2, so it must still
  // match.
  WebRPCError sameCodeOtherFields{"Other", -2, "other", "c", 200, {}};
  EXPECT_TRUE(routeWithCause.Is(ErrWebrpcBadRoute));
  EXPECT_TRUE(sameCodeOtherFields.Is(ErrWebrpcBadRoute));
  EXPECT_TRUE(routeWithCause.Is(ErrWebrpcBadRoute.AsError()));
  EXPECT_FALSE(routeWithCause.Is(ErrWebrpcBadMethod));
  // Zero is a code like the others, not a wildcard: 0 against -4 is no match.
  EXPECT_FALSE(ErrWebrpcEndpoint.Is(ErrWebrpcBadRequest.AsError()));
}

TEST(WebRPCErrorTest, IsReachesThroughTheCauseChain) {
  static const core::Error sentinel("not found");
  // The chain is the record, then the "open: " wrapper, then sentinel, so the match has to go
  // through two links.
  const auto e = ErrorWithCause(ErrWebrpcEndpoint, core::wrap("open: ", sentinel));
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_FALSE(e.Is(core::Error("not found")));  // identity, not text
  EXPECT_FALSE(ErrWebrpcEndpoint.Is(sentinel));  // no cause: never
}

TEST(WebRPCErrorTest, AsErrorSurvivesWrapping) {
  static const core::Error sentinel("gone");
  const core::Error wrapped =
      core::wrap("call: ", ErrorWithCause(ErrWebrpcBadRoute, sentinel).AsError());
  EXPECT_TRUE(wrapped.Is(ErrWebrpcBadRoute.AsError()));
  EXPECT_FALSE(wrapped.Is(ErrWebrpcBadRequest.AsError()));
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Only the error itself counts as a record, not one it wraps.
  EXPECT_FALSE(AsWebRPCError(wrapped).has_value());
  // One Unwrap removes the "call: " layer; beneath it lies the error made by AsError, whose kind
  // and payload give the record back, cause text included.
  ASSERT_NE(wrapped.Unwrap(), nullptr);
  const auto record = AsWebRPCError(*wrapped.Unwrap());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Code, -2);
  EXPECT_EQ(record->Cause, "gone");
}

TEST(WebRPCErrorTest, PlainErrorsAreNotRecords) {
  EXPECT_FALSE(AsWebRPCError(core::Error("x")).has_value());
  // A kind is set here, but it lacks the record prefix, so the lookup ends before the payload
  // matters.
  EXPECT_FALSE(AsWebRPCError(core::Error::WithKind("x", "SomethingElse")).has_value());
}

}  // namespace
}  // namespace proto
