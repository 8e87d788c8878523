#pragma once
// Shared pieces of the service-host end-to-end tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support/http_fetch.hpp"
#include "e2e_support/origin_control.hpp"
#include "e2e_support/proxy_process.hpp"
#include "e2e_support/sandbox_env.hpp"

namespace service_test {

inline std::unique_ptr<e2e::ProxyProcess> startProxy(std::vector<std::string> args) {
  auto proxy = e2e::ProxyProcess::Start({.args = std::move(args)});
  EXPECT_TRUE(proxy) << (proxy ? "" : proxy.error().Message());
  return proxy ? std::move(*proxy) : nullptr;
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::InSandbox()) << "run through ctest: it needs the sandbox";
    // Plain log lines are easier to match; the proxy inherits this.
    ::setenv("NO_COLOR", "1", 1);
    ASSERT_TRUE(origin_.Reset());
  }
  e2e::Origin origin_;
};

}  // namespace service_test
