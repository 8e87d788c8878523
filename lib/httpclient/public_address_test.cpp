/*
 * Runs a table of addresses through IsPublicAddress and compares each verdict with the expected
 * one.
 */
#include "lib/httpclient/public_address.hpp"

#include <gtest/gtest.h>

namespace httpclient {
namespace {

TEST(IsPublicAddress, RefusesEveryLocalFormAndAcceptsPublicOnes) {
  const struct {
    const char* address;
    bool isPublic;
  } cases[] = {
      {"8.8.8.8", true},          {"172.32.0.1", true},         {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},   {"127.0.0.1", false},         {"127.255.0.9", false},
      {"10.1.2.3", false},        {"172.16.0.1", false},        {"172.31.255.255", false},
      {"192.168.1.1", false},     {"169.254.169.254", false},   {"0.0.0.0", false},
      {"::1", false},             {"::", false},                {"fe80::1", false},
      {"febf::1", false},         {"fc00::1", false},           {"fd12:3456::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false},  {"::ffff:169.254.1.1", false},
      {"::127.0.0.1", false},     {"not an address", false},    {"", false},
  };
  // Streaming the address makes a failure name its row.
  for (const auto& c : cases) EXPECT_EQ(IsPublicAddress(c.address), c.isPublic) << c.address;
}

}  // namespace
}  // namespace httpclient
