// Which Host values a loopback service accepts, and what the guard answers.

#include "lib/http/middleware/host_guard.hpp"

#include <gtest/gtest.h>

#include "lib/http/server/test_support.hpp"

namespace http {
namespace {

const std::vector<std::string> kNames = {"localhost", "local.quillmere.example"};

// The rows go straight to HostAllowed, and the host is printed on failure to tell them apart.
// Among the refused ones, a host that merely begins with "localhost." shows that a name must match
// whole, "127.0.0.1.nip.io" that an address at the front is not enough, and "localhost:41214:1"
// that a second colon keeps the port from being cut off.
TEST(HostGuardTest, NamesOtherThanTheServersOwnAreRefusedAddressesAccepted) {
  struct Case {
    std::string_view host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:41214", true},
      {"LocalHost.:41214", true},  // case and the root's dot do not make another name
      {"local.quillmere.example:41214", true},
      {"127.0.0.1:41214", true},
      {"127.0.0.1", true},
      {"[::1]:41214", true},
      {"[::1]", true},
      {"", true},  // an HTTP/1.0 client without Host names nothing
      {"rebind.attacker.example", false},
      {"rebind.attacker.example:41214", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.nip.io:41214", false},
      {"[localhost]:41214", false},
      {"localhost:41214:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, kNames), c.allowed) << c.host;
  }
}

// The handler behind the guard sets a flag, so the test sees both the status and whether the
// handler ran. In the third row req.host passes, and the added Host field alone causes the 421.
TEST(HostGuardTest, AForeignHostIsAnswered421WithoutReachingTheHandler) {
  bool reached = false;
  Handler handler = Chain({RefuseForeignHostNames(kNames)},
                          [&](Request&, Response& res) -> boost::asio::awaitable<void> {
                            reached = true;
                            res.Write("ok");
                            co_return;
                          });
  struct Case {
    std::string name;
    std::string host;         // Request::host (Host, or :authority over HTTP/2)
    std::string hostField;    // an extra Host field, when not empty
    int status;
  };
  const Case cases[] = {
      {"own name", "localhost:41214", "", 200},
      {"foreign name", "rebind.attacker.example:41214", "", 421},
      {"own authority, foreign Host field", "localhost:41214", "rebind.attacker.example", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is shared by the rows; without this reset the 200 row would leave it true for the
    // 421 rows after it.
    reached = false;
    Request req = testing::MakeRequest("GET", "/_ping");
    req.host = c.host;
    if (!c.hostField.empty()) req.header.Add("Host", c.hostField);
    Response res;
    testing::Run(handler, req, res);
    EXPECT_EQ(res.Status(), c.status);
    EXPECT_EQ(reached, c.status == 200);
    if (c.status == 421) {
      EXPECT_EQ(testing::BodyText(res), "421 Misdirected Request");
    }
  }
}

}  // namespace
}  // namespace http
