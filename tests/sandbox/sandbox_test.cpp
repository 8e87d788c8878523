// The sandbox as the end-to-end tests see it: its names, its isolation, its
// trust store and the scriptable origin, driven through the e2e support library.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "e2e_support/http_fetch.hpp"
#include "e2e_support/origin_control.hpp"
#include "e2e_support/proxy_process.hpp"
#include "e2e_support/sandbox_env.hpp"
#include "lib/core/read_file.hpp"

namespace {

using namespace std::chrono_literals;

// Every IPv4 address a name resolves to, or the resolver's error text.
std::vector<std::string> resolve(const std::string& name, std::string* error = nullptr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type getaddrinfo may list one address several times, once per type, and
  // the exact comparison would fail on the duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  std::vector<std::string> addresses;
  // On failure there is no list to free, so the early return leaks nothing. A caller that passes
  // no error pointer sees the failure just as an empty vector.
  if (int rc = getaddrinfo(name.c_str(), "443", &hints, &result); rc != 0) {
    if (error != nullptr) *error = gai_strerror(rc);
    return addresses;
  }
  for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop wants the bare address, which lies at a different offset in the two socket address
    // types, so the family decides the cast.
    const void* addr = a->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    inet_ntop(a->ai_family, addr, text, sizeof text);
    addresses.emplace_back(text);
  }
  freeaddrinfo(result);
  return addresses;
}

// gtest builds a new fixture for each test, but the origin outlives it. SetUp therefore resets the
// origin first, and tests can expect exact request counts and log sizes. The sandbox check comes
// before the reset, so a run outside stops without contacting an origin, and a failed assertion
// here skips the test body.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::InSandbox()) << "run this test through tests/sandbox/run-in-sandbox";
    ASSERT_TRUE(origin_.Reset()) << "origin not reachable";
  }
  e2e::Origin origin_;
  const std::string base_ = e2e::OriginUrl();
};

TEST_F(SandboxTest, AssetNamesAndExtraHostsResolveToLoopbackOnly) {
  for (std::string name : {"localhost", "assets.quillmere.example", "cdn.quillmere.example",
                           "extra.sandbox.test"}) {
    EXPECT_EQ(resolve(name), std::vector<std::string>{"127.0.0.1"}) << name;
  }
}

// Three separate barriers are checked: the resolver, the interface list and the routing. The
// connect uses a numeric address, so it fails for lack of a route and not because a name could not
// be looked up.
TEST_F(SandboxTest, NothingBeyondLoopbackIsReachable) {
  std::string error;
  EXPECT_TRUE(resolve("deb.debian.org", &error).empty()) << "resolved outside names";

  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  // getifaddrs can list one interface several times, once per address family, so the loop checks
  // names and not the number of entries. A mismatch is non-fatal, which lets the list still be
  // freed.
  for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    EXPECT_STREQ(i->ifa_name, "lo");
  }
  freeifaddrs(interfaces);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in outside{};
  outside.sin_family = AF_INET;
  outside.sin_port = htons(443);
  inet_pton(AF_INET, "1.1.1.1", &outside.sin_addr);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&outside), sizeof outside);
  // errno is saved at once because the expectation macros and close may overwrite it.
  int errorNumber = errno;
  EXPECT_NE(rc, 0);
  // ENETUNREACH means the kernel had no route at all. A refusal or a time-out would fail here,
  // since either could mean that packets had left.
  EXPECT_EQ(errorNumber, ENETUNREACH);
  close(fd);
}

TEST_F(SandboxTest, OriginServesItsFilesOverVerifiedTlsAndPlainHttp) {
  const char* root = std::getenv("SANDBOX_ORIGIN_ROOT");
  ASSERT_NE(root, nullptr) << "the sandbox names the folder its origin serves";
  // The expected bytes come from the served folder itself, so replacing the image needs no change
  // to the test.
  const std::string expected =
      core::ReadFile(std::filesystem::path(root) / "healthcheck.png").value();
  for (const std::string& url : {base_ + "/healthcheck.png", std::string("https://cdn.quillmere.example/healthcheck.png"),
                                std::string("http://assets.quillmere.example/healthcheck.png")}) {
    auto response = e2e::Get(url);
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, 200) << url;
    EXPECT_EQ(response->Header("Content-Type"), "image/png");
    EXPECT_EQ(response->body, expected);
  }
  auto missing = e2e::Get(base_ + "/no-such-file.png");
  // A fetch result is true for any complete answer, including a 404. It is false when the exchange
  // itself fails, as the certificate and truncation tests expect.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // %2e is an encoded dot, so the path decodes to /../../etc/passwd. It has to be answered like a
  // file that does not exist.
  auto escape = e2e::Get(base_ + "/%2e%2e/%2e%2e/etc/passwd");
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->status, 404);
}

TEST_F(SandboxTest, OriginCertificateIsCheckedAgainstTheName) {
  // The origin's certificate does not name localhost: verification is really on.
  auto response = e2e::Get("https://localhost/healthcheck.png");
  // localhost resolves to loopback like the asset names, so a failed lookup does not explain the
  // missing response.
  ASSERT_FALSE(response);
}

TEST_F(SandboxTest, ScriptedStatusHeadersAndSequences) {
  // Answers are used in order and the last one repeats: three requests see 503, 200, 200. The
  // headers are an array of pairs because X-Tag occurs twice, which the unique keys of a JSON
  // object could not express.
  ASSERT_TRUE(origin_.RouteSequence(
      "/flaky.bin", {boost::json::object{{"status", 503}, {"body", "busy"}},
                     boost::json::object{{"status", 200},
                                         {"headers", boost::json::array{boost::json::array{"X-Tag", "a"},
                                                                        boost::json::array{"X-Tag", "b"}}},
                                         {"body", "ok"}}}));
  struct Case {
    long status;
    std::string body;
  };
  for (const Case& expected : {Case{503, "busy"}, Case{200, "ok"}, Case{200, "ok"}}) {
    // The query is not part of the route's key: this request matches /flaky.bin and is counted
    // under it.
    auto response = e2e::Get(base_ + "/flaky.bin?attempt");
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, expected.status);
    EXPECT_EQ(response->body, expected.body);
  }
  auto last = e2e::Get(base_ + "/flaky.bin");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Headers("X-Tag"), (std::vector<std::string>{"a", "b"}));
  // Three requests with a query and one without make 4. If the control call fails, value_or gives
  // -1, which fails the comparison instead of reading an empty result.
  EXPECT_EQ(origin_.Requests("/flaky.bin").value_or(-1), 4);

  EXPECT_FALSE(origin_.Route("/typo", {{"stauts", 200}})) << "unknown fields must be refused";

  ASSERT_TRUE(origin_.RemoveRoute("/flaky.bin"));
  // With the route gone the path falls back to the served files, where no flaky.bin exists.
  auto gone = e2e::Get(base_ + "/flaky.bin");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

TEST_F(SandboxTest, GeneratedBodiesGzipAndChunkedWithTrailers) {
  // The gzip flag only permits compression: a client that does not ask for it gets the 300000
  // bytes plain, without Content-Encoding.
  ASSERT_TRUE(origin_.Route("/big.bin", {{"size", 300000}, {"seed", 7}, {"gzip", true}}));
  auto plain = e2e::Get(base_ + "/big.bin");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body.size(), 300000u);
  EXPECT_FALSE(plain->Header("Content-Encoding"));

  auto decoded = e2e::Fetch({.url = base_ + "/big.bin", .decodeGzip = true});
  ASSERT_TRUE(decoded);
  // The header still says gzip although the client has already unpacked the body, so it describes
  // the transfer and not the bytes in body.
  EXPECT_EQ(decoded->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(decoded->body, plain->body);

  // 10000 bytes in chunks of 1000 make ten chunks. Neither this route nor /whole.bin sets a seed,
  // so equal bodies also show that the generated bytes do not depend on the path.
  ASSERT_TRUE(origin_.Route("/chunked.bin", {{"size", 10000}, {"chunk_size", 1000},
                                            {"trailers", {{"X-Checksum", "abc"}}}}));
  ASSERT_TRUE(origin_.Route("/whole.bin", {{"size", 10000}}));
  auto chunked = e2e::Get(base_ + "/chunked.bin");
  auto whole = e2e::Get(base_ + "/whole.bin");
  ASSERT_TRUE(chunked) << chunked.error().Message();
  ASSERT_TRUE(whole);
  EXPECT_EQ(chunked->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->body, whole->body);
  EXPECT_EQ(chunked->Header("X-Checksum"), "abc") << "the trailer reaches the client";
}

TEST_F(SandboxTest, TruncatedResetAndDroppedAnswersFailTheClient) {
  struct Case {
    const char* path;
    boost::json::object answer;
  };
  // The cut answers stop after 5000 of 100000 bytes. With a declared length the client can notice
  // the shortfall; in the chunked case the missing final chunk has to give it away. The drop cases
  // send no usable answer at all.
  const Case cases[] = {
      {"/cut-close.bin", {{"size", 100000}, {"cut_after", 5000}}},
      {"/cut-reset.bin", {{"size", 100000}, {"cut_after", 5000}, {"cut_with", "reset"}}},
      {"/cut-chunked.bin", {{"size", 100000}, {"cut_after", 5000}, {"chunked", true}}},
      {"/drop-close.bin", {{"drop", "close"}}},
      {"/drop-reset.bin", {{"drop", "reset"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(origin_.Route(c.path, c.answer));
    // Each case runs over TLS and over plain HTTP, because a broken connection reaches the client
    // differently when there is no TLS layer to report it.
    for (const std::string& base : {base_, std::string("http://assets.quillmere.example")}) {
      auto response = e2e::Get(base + c.path);
      EXPECT_FALSE(response) << base << c.path << " must not look complete";
    }
  }
  // The origin itself keeps serving.
  auto after = e2e::Get(base_ + "/healthcheck.png");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(SandboxTest, DelayedHeadOutlastsAShortClientTimeout) {
  ASSERT_TRUE(origin_.Route("/slow-head", {{"delay_head", 20}, {"body", "late"}}));
  auto response = e2e::Fetch({.url = base_ + "/slow-head", .timeout = 1s});
  EXPECT_FALSE(response);

  // The short delay falls between head and body, and the client has to wait through that pause
  // instead of taking the body as empty.
  ASSERT_TRUE(origin_.Route("/slow-body", {{"delay_body", 0.5}, {"body", "0123456789"}}));
  auto slow = e2e::Get(base_ + "/slow-body");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "0123456789");
}

TEST_F(SandboxTest, AHeldBodyWaitsForItsGate) {
  ASSERT_TRUE(origin_.Route("/held", {{"hold_body", "gate"}, {"body", "0123456789"}}));
  auto held = e2e::Fetch({.url = base_ + "/held", .timeout = 1s});
  EXPECT_FALSE(held);

  ASSERT_TRUE(origin_.OpenGate("gate"));
  // This is a new request, as the held one timed out. It shows that an opened gate also lets later
  // requests through.
  auto released = e2e::Get(base_ + "/held");
  ASSERT_TRUE(released) << released.error().Message();
  EXPECT_EQ(released->body, "0123456789");
  EXPECT_FALSE(origin_.OpenGate("")) << "a gate needs a name";
}

TEST_F(SandboxTest, RedirectChainsAreCountedPerHop) {
  // n=3 means three answers from the redirect path before the target is reached, hence the counts
  // of 3 and 1 below.
  auto response = e2e::Fetch({.url = base_ + "/_origin/redirect?n=3&to=/healthcheck.png",
                              .followRedirects = true});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(origin_.Requests("/_origin/redirect").value_or(-1), 3);
  EXPECT_EQ(origin_.Requests("/healthcheck.png").value_or(-1), 1);

  // Get does not follow redirects, so the 308 and its Location are visible and the target is never
  // requested.
  auto first = e2e::Get(base_ + "/_origin/redirect?n=1&to=https://cdn.quillmere.example/a&status=308");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 308);
  EXPECT_EQ(first->Header("Location"), "https://cdn.quillmere.example/a");
}

TEST_F(SandboxTest, CountsConnectionsAndLogsRequestHeaders) {
  ASSERT_TRUE(e2e::Fetch({.url = base_ + "/hello.txt", .headers = {{"X-Probe", "42"}}}));
  ASSERT_TRUE(e2e::Get("http://cdn.quillmere.example/hello.txt"));
  auto connections = origin_.Connections();
  ASSERT_TRUE(connections);
  EXPECT_EQ(connections->https, 1);
  // The control calls themselves come over plain HTTP as well.
  EXPECT_GE(connections->http, 1);

  auto log = origin_.RequestLog();
  ASSERT_TRUE(log);
  // Only the two fetches are logged, not the control calls. The assertion is fatal because at(0)
  // below needs an entry.
  ASSERT_EQ(log->size(), 2u);
  const auto& first = log->at(0).as_object();
  EXPECT_EQ(first.at("scheme").as_string(), "https");
  EXPECT_EQ(first.at("path").as_string(), "/hello.txt");
  // The client sends headers of its own too, so the pair is searched for and not expected at a
  // fixed position.
  bool probe = false;
  for (const auto& header : first.at("headers").as_array()) {
    probe |= header.as_array().at(0).as_string() == "X-Probe" && header.as_array().at(1).as_string() == "42";
  }
  EXPECT_TRUE(probe);
}

// The launcher itself, with /bin/sh standing in for a binary that prints the
// start-up line or fails.
TEST(ProxyProcessTest, WaitsForTheStartUpLineAndStopsTheProcess) {
  // exec makes sleep take over the shell's process, so the stop signal hits it directly and no
  // child is left behind. The line on stderr comes first to show that it does not count as the
  // start-up line.
  auto process = e2e::ProxyProcess::Start(
      {.args = {"-c", "echo starting >&2; echo 'Quillmere assets proxy listening at https://localhost:41214'; "
                      "exec sleep 600"},
       .binary = "/bin/sh"});
  ASSERT_TRUE(process) << process.error().Message();
  EXPECT_EQ((*process)->Url(), "https://localhost:41214");
  EXPECT_TRUE((*process)->WaitForStderr("starting", 10s));
  EXPECT_TRUE(std::filesystem::is_directory((*process)->WorkDir()));
  auto status = (*process)->Stop();
  EXPECT_EQ(status.signal, SIGTERM);
}

TEST(ProxyProcessTest, ReportsExitStatusAndStderrOfAFailedStart) {
  // Start waits for the start-up line by default, so an exit before it is a failed start whose
  // error carries the stderr text.
  auto silent = e2e::ProxyProcess::Start({.args = {"-c", "echo 'fatal: no luck' >&2; exit 1"}, .binary = "/bin/sh"});
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().Message().find("fatal: no luck"), std::string::npos) << silent.error().Message();

  // Without that wait Start succeeds even for a process that exits with 2, and the status is
  // collected through WaitExit. pwd shows that the child runs in WorkDir.
  auto failing = e2e::ProxyProcess::Start(
      {.args = {"-c", "pwd; echo 'usage' >&2; exit 2"}, .binary = "/bin/sh", .waitForStartLine = false});
  ASSERT_TRUE(failing);
  auto status = (*failing)->WaitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
  EXPECT_EQ((*failing)->Stderr(), "usage\n");
  EXPECT_EQ((*failing)->Stdout(), (*failing)->WorkDir().string() + "\n");
}

}  // namespace
