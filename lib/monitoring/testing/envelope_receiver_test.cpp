#include "lib/monitoring/testing/envelope_receiver.hpp"

#include <gtest/gtest.h>

namespace monitoring::testing {
namespace {

// The receiver is what every monitoring test trusts: a body that Sentry's
// parser refuses, or one it only forgives, must show up as a parse error.
TEST(ReadEnvelopeTest, SentrysReadingDecidesAndStrictnessStays) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // part of parseError; empty: accepted
  };
  const Case cases[] = {
      {"well formed", "{\"event_id\":\"ab\"}\n{\"type\":\"event\",\"length\":17}\n{\"level\":\"fatal\"}\n", ""},
      {"header is not JSON", "{\"event_id\":\n{\"type\":\"event\"}\n{}\n", "Sentry's parser refused"},
      {"length beyond the body, which Sentry forgives",
       "{\"event_id\":\"ab\"}\n{\"type\":\"event\",\"length\":90}\n{\"level\":\"fatal\"}\n", "longer than the body"},
      {"no line break after the item, which Sentry forgives",
       "{\"event_id\":\"ab\"}\n{\"type\":\"event\",\"length\":17}\n{\"level\":\"fatal\"}X\n", "not followed by a newline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedEnvelope envelope;
    envelope.body = c.body;
    ReadEnvelope(envelope);
    if (*c.error == '\0') {
      EXPECT_EQ(envelope.parseError, "");
      EXPECT_EQ(envelope.header.at("event_id"), "ab");
      ASSERT_EQ(envelope.items.size(), 1u);
      EXPECT_EQ(envelope.items[0].header.at("type"), "event");
      EXPECT_EQ(envelope.Event().at("level"), "fatal");
    } else {
      EXPECT_NE(envelope.parseError.find(c.error), std::string::npos) << envelope.parseError;
    }
  }
}

}  // namespace
}  // namespace monitoring::testing
