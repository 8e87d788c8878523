// The client's TLS as it meets a real server: the sandbox's origin, whose
// certificate names assets.quillmere.example and cdn.quillmere.example and
// whose CA the sandbox adds to the system's trust store.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "lib/core/read_file.hpp"
#include "lib/httpclient/dns_cache.hpp"
#include "lib/httpclient/test_fetch.hpp"
#include "lib/httpclient/transport.hpp"

namespace httpclient {
namespace {

using testing::FetchOnce;

TEST(UpstreamTls, TheServersCertificateMustNameTheHostDialed) {
  const char* root = std::getenv("SANDBOX_ORIGIN_ROOT");
  ASSERT_NE(root, nullptr) << "runs in the sandbox, with its origin";
  const std::string asset =
      core::ReadFile((std::filesystem::path(root) / "healthcheck.png").string()).value();
  struct Case {
    std::string url;
    bool verified;
  };
  const Case cases[] = {
      {"https://assets.quillmere.example/healthcheck.png", true},
      {"https://cdn.quillmere.example/healthcheck.png", true},
      // The same server, reached by names and an address its certificate does not carry.
      {"https://localhost/healthcheck.png", false},
      {"https://127.0.0.1/healthcheck.png", false},
  };
  DnsCache dns;
  Transport transport(dns, {.userAgent = "upstream-tls-test"});
  for (const Case& c : cases) {
    auto r = FetchOnce(transport, c.url);
    if (!c.verified) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_NE(r.error().Message().find("tls: "), std::string::npos)
          << c.url << ": " << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error().Message();
    EXPECT_EQ(r->statusCode, 200) << c.url;
    EXPECT_EQ(r->body, asset) << c.url;
  }
}

// One TLS connection on loopback with the development pair for localhost,
// which the sandbox trusts: reads a request, writes `reply`, and ends the
// stream with close_notify or by just closing the connection.
class OneAnswerTlsServer {
 public:
  OneAnswerTlsServer(std::string reply, bool closeNotify)
      : tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    const std::filesystem::path dir =
        std::filesystem::path(std::getenv("ASSETS_PROXY_DEV_CA")).parent_path();
    tls_.use_certificate_chain_file((dir / "localhost-chain.pem").string());
    tls_.use_private_key_file((dir / "localhost.key").string(), boost::asio::ssl::context::pem);
    thread_ = std::thread([this, reply = std::move(reply), closeNotify] {
      boost::system::error_code ec;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, tls_);
      acceptor_.accept(stream.next_layer(), ec);
      if (!ec) stream.handshake(boost::asio::ssl::stream_base::server, ec);
      std::string request;
      if (!ec)
        boost::asio::read_until(stream, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
      if (!ec) boost::asio::write(stream, boost::asio::buffer(reply), ec);
      if (!ec && closeNotify) stream.shutdown(ec);
      stream.next_layer().close(ec);
    });
  }
  ~OneAnswerTlsServer() { thread_.join(); }

  std::string Url() const {
    return "https://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A body that runs to the close is whole only when the TLS stream says it
// ended: a connection that just closes may have been cut on the way.
TEST(UpstreamTls, ABodyThatRunsToTheCloseNeedsTheStreamsOwnEnd) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it";
  DnsCache dns;
  Transport transport(dns, {.userAgent = "upstream-tls-test"});
  {
    OneAnswerTlsServer server(reply, /*closeNotify=*/true);
    auto r = FetchOnce(transport, server.Url());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "all of it");
  }
  {
    OneAnswerTlsServer server(reply, /*closeNotify=*/false);
    auto r = FetchOnce(transport, server.Url());
    EXPECT_FALSE(r) << "a cut stream must not pass for a whole body";
  }
}

}  // namespace
}  // namespace httpclient
