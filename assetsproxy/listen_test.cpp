/*
 * Opens real sockets on the local machine through Listen and compares the resulting addresses and
 * error texts. Successful binds ask for port 0, so no fixed port has to be free, but the machine
 * needs an IPv6 loopback.
 */
#include "assetsproxy/listen.hpp"

#include <gtest/gtest.h>

namespace assetsproxy {
namespace {

TEST(ListenTest, OpensListenersForUsualAddresses) {
  boost::asio::io_context io;
  struct Case {
    std::string address;
    std::string textPrefix;
  };
  // The prefix for localhost is empty, which matches any text, since the name may resolve to
  // either address family.
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:"},
      {"[::1]:0", "[::1]:"},
      {":0", "[::]:"},
      {"localhost:0", ""},
  };
  for (const auto& c : cases) {
    auto acceptor = Listen(io, c.address);
    ASSERT_TRUE(acceptor) << c.address << ": " << acceptor.error().Message();
    auto text = AddressText(acceptor->local_endpoint());
    EXPECT_TRUE(text.starts_with(c.textPrefix)) << text;
    EXPECT_NE(acceptor->local_endpoint().port(), 0);
  }
}

TEST(ListenTest, ReportsBadAddressesAndTakenPorts) {
  boost::asio::io_context io;
  // Stays open to the end of the test, which keeps its port occupied for the last case.
  auto first = Listen(io, "127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string taken = "127.0.0.1:" + std::to_string(first->local_endpoint().port());

  struct Case {
    std::string address;
    std::string message;
  };
  // The first three fail before a socket is opened; the last gets as far as bind.
  const Case cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
  };
  for (const auto& c : cases) {
    auto acceptor = Listen(io, c.address);
    ASSERT_FALSE(acceptor) << c.address;
    EXPECT_EQ(acceptor.error().Message(), c.message);
  }
}

TEST(ListenTest, HostOfStripsBrackets) {
  EXPECT_EQ(HostOf("localhost:41214"), "localhost");
  EXPECT_EQ(HostOf("[::1]:41214"), "::1");
  EXPECT_EQ(HostOf(":41214"), "");
}

}  // namespace
}  // namespace assetsproxy
