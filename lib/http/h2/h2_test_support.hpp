#pragma once
// For the HTTP/2 tests: a TLS server on loopback with a throwaway key pair
// and HTTP/2 enabled, and a blocking nghttp2 client that can also misbehave
// (raw bytes, resets in bulk) to show how the server copes.

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/http/server/server.hpp"

namespace http::testing {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// A self-signed certificate for "localhost" and its key, in PEM.
struct KeyPair {
  std::string cert;
  std::string key;
};
const KeyPair& ThrowawayKeyPair();

// An HTTP/2-enabled TLS server on 127.0.0.1 with a port of the system's choice.
class H2TestServer {
 public:
  explicit H2TestServer(Handler handler, ServerOptions options = {});
  ~H2TestServer();  // NOLINT(bugprone-exception-escape): see its definition

  std::uint16_t Port() const { return port_; }
  Server& Get() { return *server_; }
  // Everything the server reported through its error log.
  std::vector<std::string> Errors() const;

 private:
  boost::asio::io_context bindContext_;  // the listener's until Serve moves it
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::future<core::Error> serving_;
  std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>> errors_;
};

struct H2Reply {
  int status = 0;
  FieldList headers;  // as received, names in lower case
  std::string body;
  std::optional<std::uint32_t> resetCode;  // the RST_STREAM code, when reset
  bool closed = false;

  // The first value of `name`, or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

struct H2GoAway {
  std::uint32_t code = 0;
  std::int32_t lastStreamId = 0;
};

class H2TestClient {
 public:
  // TLS to 127.0.0.1:port offering `alpn`; starts an HTTP/2 session (the
  // preface and SETTINGS are sent with the first exchange) unless
  // `session` is false, for tests that speak raw bytes.
  static core::Result<std::unique_ptr<H2TestClient>> Connect(
      std::uint16_t port, std::vector<std::string> alpn = {"h2", "http/1.1"}, bool session = true);
  ~H2TestClient();
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  std::string Protocol() const;  // what ALPN chose, or empty

  // Queues a request and returns its stream id. With `openEnded` the
  // request head goes out without ending the stream, and no body follows.
  std::int32_t Submit(std::string_view method, std::string_view path, const FieldList& fields = {},
                      std::optional<std::string> body = std::nullopt,
                      std::string_view authority = "localhost", bool openEnded = false);
  // A POST whose body goes out as flow control allows but whose stream stays
  // open until FinishBody.
  std::int32_t SubmitUnfinished(std::string_view path, std::string body);
  void FinishBody(std::int32_t stream);
  // How many more body bytes the server's connection window lets through.
  std::int32_t ConnectionSendWindow() const;
  void Reset(std::int32_t stream, std::uint32_t code = NGHTTP2_CANCEL);
  // Puts what nghttp2 has queued on the wire, then `bytes` as they are, and
  // takes in what has arrived meanwhile.
  void SendRaw(std::string_view bytes = {});

  // Exchanges frames until `done` holds, the connection closes or `timeout`
  // passes; returns `done()`.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool RunUntilComplete(std::int32_t stream,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool RunUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const H2Reply& Reply(std::int32_t stream) { return replies_[stream]; }
  const std::optional<H2GoAway>& GoAway() const { return goAway_; }
  bool Closed() const { return closed_; }
  std::uint32_t RemoteSetting(nghttp2_settings_id id) const;
  // Raw bytes received while no session runs.
  const std::string& RawReceived() const { return raw_; }

 private:
  H2TestClient() = default;
  bool flush(std::chrono::steady_clock::time_point deadline);
  void readAvailable(std::chrono::milliseconds wait);

  static int onHeader(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                      const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t,
                    void*);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int onStreamClose(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t onSend(nghttp2_session*, const std::uint8_t*, std::size_t, int, void*);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::string pending_;  // bytes to write
  std::string raw_;
  std::map<std::int32_t, H2Reply> replies_;
  std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies_;  // request bodies to send
  std::set<std::int32_t> unfinished_;  // streams whose body has no end yet
  std::optional<H2GoAway> goAway_;
  bool closed_ = false;
};

}  // namespace http::testing
