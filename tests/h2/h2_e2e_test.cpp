// HTTP/2 over TLS against the real binary in the sandbox: the command-line
// clients curl and nghttp on every route, a hundred streams on one
// connection while one waits on a slow origin, a 16 MiB asset, and garbage
// after the connection preface.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e_support/http_fetch.hpp"
#include "e2e_support/origin_control.hpp"
#include "e2e_support/proxy_process.hpp"
#include "e2e_support/sandbox_env.hpp"
#include "lib/core/read_file.hpp"
#include "lib/http/h2/h2_test_support.hpp"
#include "lib/proxycache/asset_hash.hpp"

namespace {

using namespace std::chrono_literals;

// A status of -1 means that the pipe could not be opened or the shell did not exit normally. It
// lies outside the 0 to 255 of an ordinary exit, so a check for 0 fails on it.
struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr together
};

CommandResult run(const std::string& command) {
  CommandResult result;
  // The redirection is appended as text and so applies to the last command in the string; the
  // callers pass a single one.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  // Reads until end of file before pclose. A child with much to write would otherwise block on a
  // full pipe, or be ended by SIGPIPE once the pipe is closed.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) result.output.append(buf, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single quotes keep the shell from interpreting characters such as the ? in a URL. The text must
// not hold a single quote itself.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// One proxy process, and with it one cache, serves the whole suite, while the origin is reset
// before each test. A test that counts origin requests therefore needs an asset path that no other
// test here uses.
class H2EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto proxy = e2e::ProxyProcess::Start({});
    if (!proxy) {
      // The message is kept because each test then stops in SetUp on the null proxy_ and prints it
      // there.
      startError_ = proxy.error().Message();
      return;
    }
    // From here the suite owns the raw pointer. TearDownTestSuite deletes it, which also stops the
    // process; after a failed start it is null and the delete does nothing.
    proxy_ = proxy->release();
    auto dir = e2e::MakeTempDir("h2-e2e");
    if (dir) dir_ = *dir;
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(e2e::InSandbox()) << "run through ctest: it needs the sandbox";
    ASSERT_NE(proxy_, nullptr) << startError_;
    ASSERT_TRUE(proxy_->Url().starts_with("https://")) << proxy_->Url();
    ASSERT_TRUE(origin_.Reset());
  }

  static std::string url(const std::string& path) { return proxy_->Url() + path; }
  static std::uint16_t port() {
    auto u = proxy_->Url();
    return static_cast<std::uint16_t>(std::stoi(u.substr(u.rfind(':') + 1)));
  }
  static std::string proxied(const std::string& originPath) {
    return "/_proxy/" + e2e::OriginUrl() + originPath;
  }

  static e2e::ProxyProcess* proxy_;
  static std::string startError_;
  static std::filesystem::path dir_;
  e2e::Origin origin_;
};
e2e::ProxyProcess* H2EndToEnd::proxy_ = nullptr;
std::string H2EndToEnd::startError_;
std::filesystem::path H2EndToEnd::dir_;

struct RouteCase {
  std::string name;
  std::string curlArgs;  // method and fields
  std::string path;
  int status;
  std::string body;  // expected exactly unless "*"
};

std::vector<RouteCase> routeCases() {
  return {
      {"ping", "", "/_ping", 200, "."},
      {"healthcheck", "", "/_healthcheck", 200, ""},
      {"proxy", "", "/_proxy/https://assets.quillmere.example/hello.txt", 200, "*"},
      {"rpc", "-X POST -H 'Content-Type: application/json' --data '{}'",
       "/rpc/WebServerAPI/GetCachedFileHashes", 200, "*"},
      {"not found", "", "/", 404, "404 page not found\n"},
      {"wrong method", "-I", "/_ping", 405, "*"},
      {"preflight",
       "-X OPTIONS -H 'Origin: https://game.quillmere.example' "
       "-H 'Access-Control-Request-Method: GET'",
       "/_ping", 200, ""},
  };
}

TEST_F(H2EndToEnd, CurlNegotiatesH2OnEveryRoute) {
  for (const auto& c : routeCases()) {
    SCOPED_TRACE(c.name);
    auto bodyFile = dir_ / "curl-body";
    // Without this, a case in which curl writes no file would be compared with the body of the
    // case before it. Removing a file that is not there is no error.
    std::filesystem::remove(bodyFile);
    // The header fields go to standard output, the body goes to the file, and the -w text comes
    // after the transfer. The captured output thus ends with the status and version, and the body
    // cannot mix with it.
    auto r = run("curl --http2 -sS -D - -o " + quote(bodyFile.string()) +
                 " -w '%{http_code} %{http_version}\\n' " + c.curlArgs + " " + quote(url(c.path)));
    ASSERT_EQ(r.status, 0) << r.output;
    // The last line is "<status> <version>".
    auto last = r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1);
    EXPECT_EQ(last, std::to_string(c.status) + " 2\n") << r.output;
    // HTTP/2 field names are sent in lower case, hence "date" and not "Date".
    EXPECT_NE(r.output.find("date: "), std::string::npos) << r.output;
    if (c.body != "*") {
      EXPECT_EQ(core::ReadFile(bodyFile).value(), c.body);
    }
  }
}

TEST_F(H2EndToEnd, NghttpNegotiatesH2OnEveryRoute) {
  // nghttp reads a request body from a file and then sends a POST, so the rpc case names no
  // method.
  auto data = dir_ / "rpc-body.json";
  std::ofstream(data) << "{}";
  struct Case {
    std::string name, args, path, status;
  };
  const Case cases[] = {
      {"ping", "", "/_ping", "200"},
      {"healthcheck", "", "/_healthcheck", "200"},
      {"proxy", "", "/_proxy/https://assets.quillmere.example/hello.txt", "200"},
      {"rpc", "-H 'content-type: application/json' -d " + quote(data.string()),
       "/rpc/WebServerAPI/GetCachedFileHashes", "200"},
      {"not found", "", "/nothing", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run("nghttp -v " + c.args + " " + quote(url(c.path)));
    // The exit status only tells that the exchange worked: the 404 case is expected to end with 0
    // too. The HTTP status is therefore looked up in the verbose output below.
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("The negotiated protocol: h2"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(":status: " + c.status), std::string::npos) << r.output;
  }
}

// One connection, a hundred streams; the first waits on an origin that
// stalls for 8 s in the middle of its body, the others finish long before.
TEST_F(H2EndToEnd, ASlowStreamDoesNotHoldUpItsConnection) {
  ASSERT_TRUE(origin_.Route("/slow.txt", {{"size", 1000}, {"delay_body", 8}}));
  std::string command = "nghttp -n -s " + quote(url(proxied("/slow.txt")));
  // The queries n=0 to n=98 make 99 different URLs for the client. The proxy does not count its
  // own query as part of the destination, so they all ask for the same asset.
  for (int i = 0; i < 99; ++i) command += " " + quote(url(proxied("/hello.txt?n=" + std::to_string(i))));
  auto r = run(command);
  ASSERT_EQ(r.status, 0) << r.output;

  // Statistics lines: "15 +12.34ms +100us 12.24ms 200 13 /path".
  double slowEnd = -1;
  std::vector<double> quickEnds;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, end, start, process, code, size, path;
    // Drops whatever is not a statistics line: headings and legends have fewer than seven words or
    // no + at the start of the second one.
    if (!(fields >> id >> end >> start >> process >> code >> size >> path) || !end.starts_with('+')) {
      continue;
    }
    // stod stops at the unit, so the three forms are brought to milliseconds afterwards: "+100us"
    // gives 0.1, "+12.34ms" stays 12.34 and "+8.01s" gives 8010. All three end in "s", so the
    // longer endings have to be tested before seconds are assumed.
    double ms = std::stod(end.substr(1));
    if (end.ends_with("us")) {
      ms /= 1000;
    } else if (!end.ends_with("ms")) {
      ms *= 1000;  // seconds
    }
    EXPECT_EQ(code, "200") << line;
    if (path.find("slow.txt") != std::string::npos) {
      slowEnd = ms;
    } else {
      quickEnds.push_back(ms);
    }
  }
  // Without this count the loop at the end would pass on output from which nothing was parsed. A
  // missing slow line is caught as well, since slowEnd is then still -1.
  ASSERT_EQ(quickEnds.size(), 99u) << r.output;
  EXPECT_GE(slowEnd, 8000) << r.output;
  // A stream that had to queue behind the slow one would end after it.
  for (double end : quickEnds) EXPECT_LT(end, slowEnd) << r.output;
}

TEST_F(H2EndToEnd, SixteenMebibyteAsset) {
  ASSERT_TRUE(origin_.Route("/big.bin", {{"size", 16 << 20}, {"seed", 7}}));
  // The direct copy is the reference for both rounds. It also counts as a request at the origin,
  // which is why the total below is 2 and not 1.
  auto direct = e2e::Get(e2e::OriginUrl() + "/big.bin");
  ASSERT_TRUE(direct) << direct.error().Message();
  ASSERT_EQ(direct->body.size(), 16u << 20);

  for (int round = 0; round < 2; ++round) {  // a fetch, then a cache hit
    SCOPED_TRACE(round == 0 ? "fetched" : "cached");
    auto res = e2e::Fetch({.url = url(proxied("/big.bin")), .timeout = 120s, .http2 = true});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->httpVersion, "2");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("content-length"), std::to_string(16 << 20));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both bodies of 16 MiB on a
    // mismatch.
    EXPECT_TRUE(res->body == direct->body);
  }
  // If the count cannot be read, -1 takes its place and the check fails without touching an absent
  // value.
  EXPECT_EQ(origin_.Requests("/big.bin").value_or(-1), 2);  // ours and the direct one
}

// Beyond 16 MiB a copy is checked while it is sent: damage found at the end
// resets the stream, so the client never takes the body for whole, and the
// next request fetches the asset again.
TEST_F(H2EndToEnd, ALargeCopyDamagedOnDiskIsCutShortThenFetchedAgain) {
  // 20971521 bytes, well past the 16 MiB up to which a file is checked whole before it is sent.
  ASSERT_TRUE(origin_.Route("/huge.bin", {{"size", (20 << 20) + 1}, {"seed", 3}}));
  const std::string dest = e2e::OriginUrl() + "/huge.bin";
  auto fetched = e2e::Fetch({.url = url("/_proxy/" + dest), .timeout = 120s, .http2 = true});
  ASSERT_TRUE(fetched) << fetched.error().Message();
  ASSERT_EQ(fetched->body.size(), (20u << 20) + 1);

  // The cache names a file after the hash of the destination, so dest must be exactly the text
  // that follows "/_proxy/" in the request.
  const auto file = proxy_->WorkDir() / "proxycache" / proxycache::assetHash(dest);
  {
    // Opening for both reading and writing keeps the contents, where writing alone would truncate
    // them. The block closes the stream, so the changed byte has reached the file before the next
    // request.
    std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
    bytes.seekg(-2, std::ios::end);
    const char was = static_cast<char>(bytes.get());
    // Reading moved the position on by one, so it is set back to hit the same byte. Flipping the
    // lowest bit gives a different value whatever the byte was, and the size stays the same.
    bytes.seekp(-2, std::ios::end);
    bytes.put(static_cast<char>(was ^ 1));
  }
  auto damaged = e2e::Fetch({.url = url("/_proxy/" + dest), .timeout = 120s, .http2 = true});
  EXPECT_FALSE(damaged) << "a whole body from a damaged copy";
  auto again = e2e::Fetch({.url = url("/_proxy/" + dest), .timeout = 120s, .http2 = true});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->body == fetched->body);
  // The first fetch and the last one. The damaged answer came from disk without asking the origin,
  // or this would be 3.
  EXPECT_EQ(origin_.Requests("/huge.bin").value_or(-1), 2);
}

TEST_F(H2EndToEnd, GarbageAfterThePrefaceGetsGoAwayAndOthersGoOn) {
  // Opened and used before the garbage is sent, so that the request at the end shows an existing
  // connection living on, while the fetch after it shows that new ones are still accepted.
  auto bystander = http::testing::H2TestClient::Connect(port());
  ASSERT_TRUE(bystander) << bystander.error().Message();
  auto first = (*bystander)->Submit("GET", "/_ping");
  ASSERT_TRUE((*bystander)->RunUntilComplete(first));

  auto client = http::testing::H2TestClient::Connect(port());
  ASSERT_TRUE(client) << client.error().Message();
  auto& c = **client;
  EXPECT_EQ(c.Protocol(), "h2");
  // Waits for the server's SETTINGS to arrive with the expected limit, so the garbage meets a
  // connection that has already started up properly.
  ASSERT_TRUE(c.RunUntil([&] { return c.RemoteSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 250; }));
  // Read as a frame header, the first three bytes announce a payload of 16777215 bytes, though
  // only 64 bytes come in all.
  c.SendRaw(std::string(64, '\xff'));
  EXPECT_TRUE(c.RunUntilClosed());
  // Looked at only after the close, when whatever the server sent before it has been read. The
  // ASSERT guards the access to the code below.
  ASSERT_TRUE(c.GoAway().has_value());
  EXPECT_NE(c.GoAway()->code, NGHTTP2_NO_ERROR);

  auto second = (*bystander)->Submit("GET", "/_ping");
  ASSERT_TRUE((*bystander)->RunUntilComplete(second));
  EXPECT_EQ((*bystander)->Reply(second).status, 200);
  auto fresh = e2e::Fetch({.url = url("/_ping"), .http2 = true});
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->httpVersion, "2");
}

}  // namespace
