/*
 * Runs both ends of an HTTP/2 exchange in one process: a TLS server on a background thread and a
 * client that moves bytes when a test calls it. On the way out, nghttp2 serialises queued frames
 * into pending_ and flush writes that buffer through TLS. On the way in, readAvailable decrypts
 * what has arrived and feeds it to nghttp2, whose callbacks fill replies_ and goAway_. Submitting
 * or resetting therefore only queues work, and a later RunUntil or SendRaw carries it to the
 * server.
 */
#include "lib/http/h2/h2_test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "lib/http/h2/h2_session.hpp"
#include "lib/http/server/listen.hpp"
#include "lib/http/server/tls.hpp"

namespace http::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string pem(int (*write)(BIO*, void*), void* what) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, what);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

KeyPair makeKeyPair() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts a minute in the past, so a certificate used at once is already valid, and ends
  // 24 * 3600 = 86400 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. Signing comes
  // last because the signature covers every field set above.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  KeyPair pair{
      pem([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert),
      pem([](BIO* b, void* k) {
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                            nullptr, nullptr);
          },
          key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

// Builds the ALPN wire form, in which one length byte precedes each name: {"h2", "http/1.1"}
// becomes 2, "h2", 8, "http/1.1", 12 bytes in all. A name must be 1 to 255 bytes long to fit that
// byte.
std::string wireList(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

}  // namespace

const KeyPair& ThrowawayKeyPair() {
  // Made on the first call and shared by later ones, so a test run generates one key; initialising
  // a local static is thread-safe.
  static const KeyPair pair = makeKeyPair();
  return pair;
}

H2TestServer::H2TestServer(Handler handler, ServerOptions options)
    : errors_(std::make_shared<std::pair<std::mutex, std::vector<std::string>>>()) {
  // The thread count and the error log replace whatever the caller put in the options.
  options.threads = 2;
  // The closure holds its own reference to the mutex and list, so a late report still has
  // somewhere to go even if this object's reference has gone.
  options.errorLog = [errors = errors_](std::string_view text) {
    std::lock_guard lock(errors->first);
    errors->second.emplace_back(text);
  };
  auto listener = Listen(bindContext_.get_executor(), "127.0.0.1:0");
  if (!listener) throw std::runtime_error(listener.error().Message());
  // Port 0 let the system choose, so the real port is read back here, before the listener is moved
  // into the serving thread.
  port_ = listener->local_endpoint().port();
  auto tls = NewTLSContext(ThrowawayKeyPair().cert, ThrowawayKeyPair().key);
  if (!tls) throw std::runtime_error(tls.error().Message());
  server_ = std::make_unique<Server>(std::move(handler), std::move(options));
  EnableHttp2(*server_);
  serving_ = std::async(std::launch::async, [this, l = std::move(*listener), tls = *tls]() mutable {
    return server_->ServeTLS(std::move(l), tls);
  });
}

// What Close may throw (an allocation that failed) ends the test run, as a
// test server may.
H2TestServer::~H2TestServer() {  // NOLINT(bugprone-exception-escape)
  // The serving thread uses server_, so it has to be told to stop and then waited for before the
  // members are destroyed.
  server_->Close();
  serving_.wait();
}

std::vector<std::string> H2TestServer::Errors() const {
  std::lock_guard lock(errors_->first);
  return errors_->second;
}

std::optional<std::string> H2Reply::Header(std::string_view name) const {
  // The comparison is exact, so `name` must be given in lower case, as HTTP/2 field names are.
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

core::Result<std::unique_ptr<H2TestClient>> H2TestClient::Connect(std::uint16_t port,
                                                                  std::vector<std::string> alpn,
                                                                  bool session) {
  // The client owns each handle as soon as it is created, so an early return below lets the
  // destructor release whatever exists by then.
  std::unique_ptr<H2TestClient> c(new H2TestClient());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return core::Fail(core::ErrnoError("connect", errno));
  }
  // Without Nagle's delay, small frames leave at once instead of waiting for earlier data to be
  // acknowledged.
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Limits each blocking read of the handshake to 30 seconds; once the socket is non-blocking, the
  // deadlines in flush and RunUntil take over.
  timeval patience{30, 0};
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  // The tests check the protocol, not the certificate.
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
  c->ssl_ = SSL_new(c->ctx_);
  SSL_set_fd(c->ssl_, c->fd_);
  SSL_set_tlsext_host_name(c->ssl_, "localhost");
  std::string wire = wireList(alpn);
  SSL_set_alpn_protos(c->ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                      static_cast<unsigned>(wire.size()));
  // The handshake runs on a blocking socket, which keeps it to a single call. After it the socket
  // becomes non-blocking, because readAvailable reads until nothing is left and must then get
  // control back.
  if (SSL_connect(c->ssl_) != 1) return core::Fail("TLS handshake failed");
  ::fcntl(c->fd_, F_SETFL, ::fcntl(c->fd_, F_GETFL) | O_NONBLOCK);

  if (session) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, onSend);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Large header blocks are what some tests send on purpose.
    nghttp2_option_set_max_send_header_block_length(option, 16 << 20);
    // nghttp2 copies the callbacks and options, so both can be deleted below. The client's address
    // is its user data and stays valid when the unique_ptr is moved to the caller.
    nghttp2_session_client_new2(&c->session_, callbacks, c.get(), option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  return c;
}

// Handles start as null or -1, so this also cleans up after a Connect that failed halfway.
// SSL_set_fd does not hand over the socket, which is why it is closed separately.
H2TestClient::~H2TestClient() {
  if (session_) nghttp2_session_del(session_);
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

std::string H2TestClient::Protocol() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  // The selected name is not null-terminated, so its length has to be used.
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

std::int32_t H2TestClient::Submit(std::string_view method, std::string_view path,
                                  const FieldList& fields, std::optional<std::string> body,
                                  std::string_view authority, bool openEnded) {
  // Pseudo-header fields must come before the ordinary ones, so the caller's fields are appended
  // last.
  FieldList all = {{":method", std::string(method)},
                   {":scheme", "https"},
                   {":path", std::string(path)}};
  if (!authority.empty()) all.emplace_back(":authority", std::string(authority));
  all.insert(all.end(), fields.begin(), fields.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : all) {
    // These entries point into `all`; nghttp2 copies names and values on submission, so they need
    // to last only until then.
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                   n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  // Called by nghttp2 whenever it can send DATA for the stream. For an unfinished 10-byte body,
  // one call may copy all 10 without an end flag and the next defers; after FinishBody a further
  // call copies 0 bytes and sets the end flag.
  provider.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
    auto& self = *static_cast<H2TestClient*>(source->ptr);
    auto& [data, offset] = self.bodies_[id];
    std::size_t n = std::min(length, data.size() - offset);
    const bool held = self.unfinished_.contains(id);
    if (n == 0 && held) return NGHTTP2_ERR_DEFERRED;
    std::copy_n(data.data() + offset, n, buf);
    offset += n;
    if (offset == data.size() && !held) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  // Stream id -1 asks for a new stream, and without the END_STREAM flag it stays open. A request
  // without a provider ends its stream with the HEADERS frame.
  std::int32_t id =
      openEnded ? nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(),
                                         nva.size(), nullptr)
                : nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                         body ? &provider : nullptr, nullptr);
  // The id is known only now, which is early enough: the read callback runs when frames are sent,
  // not when they are submitted. A negative id is an nghttp2 error and leaves no entry behind.
  if (id > 0 && body) bodies_[id] = {std::move(*body), 0};
  if (id > 0) replies_[id];
  return id;
}

std::int32_t H2TestClient::SubmitUnfinished(std::string_view path, std::string body) {
  auto id = Submit("POST", path, {}, std::move(body));
  // Marking the stream after Submit is in time, since nothing has been sent yet; otherwise the
  // callback would end the body.
  unfinished_.insert(id);
  return id;
}

void H2TestClient::FinishBody(std::int32_t stream) {
  unfinished_.erase(stream);
  // A deferred stream stays silent until it is resumed, so erasing the mark alone would not send
  // the end.
  nghttp2_session_resume_data(session_, stream);
}

std::int32_t H2TestClient::ConnectionSendWindow() const {
  return nghttp2_session_get_remote_window_size(session_);
}

void H2TestClient::Reset(std::int32_t stream, std::uint32_t code) {
  // Only queued, so many resets can be gathered and sent in one burst.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, code);
}

void H2TestClient::SendRaw(std::string_view bytes) {
  // Draining nghttp2 into pending_ first places the raw bytes after whole frames, not in the
  // middle of one.
  if (session_) nghttp2_session_send(session_);
  pending_ += bytes;
  flush(Clock::now() + std::chrono::seconds(30));
  readAvailable(std::chrono::milliseconds(0));
}

// Returns false on an nghttp2 error, a failed write or a passed deadline. The deadline is checked
// only when a write cannot proceed.
bool H2TestClient::flush(Clock::time_point deadline) {
  if (session_ && nghttp2_session_send(session_) != 0) return false;
  while (!pending_.empty() && !closed_) {
    int n = SSL_write(ssl_, pending_.data(), static_cast<int>(pending_.size()));
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
      closed_ = true;
      return false;
    }
    if (Clock::now() >= deadline) return false;
    // Read while the server's answers fill the other direction.
    readAvailable(std::chrono::milliseconds(10));
  }
  return true;
}

void H2TestClient::readAvailable(std::chrono::milliseconds wait) {
  // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling for them
  // could wait in vain.
  if (SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  }
  std::array<char, 64 * 1024> buf;
  for (;;) {
    int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      if (!session_) {
        // With a session, the received bytes go to nghttp2, which runs the callbacks below before
        // mem_recv returns.
        raw_.append(buf.data(), static_cast<std::size_t>(n));
      } else if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf.data()),
                                          static_cast<std::size_t>(n)) < 0) {
        closed_ = true;
        return;
      }
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    // Anything but a wish to wait, including an orderly close by the server, counts as the end of
    // the connection.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) closed_ = true;
    // SSL_get_error also looks at the thread's error queue, so a leftover entry could make a later
    // call look failed.
    ERR_clear_error();
    return;
  }
}

bool H2TestClient::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done() && !closed_ && Clock::now() < deadline) {
    flush(deadline);
    readAvailable(std::chrono::milliseconds(20));
  }
  // Asked once more, so a condition met by the last bytes before a close or time-out still counts.
  return done();
}

bool H2TestClient::RunUntilComplete(std::int32_t stream, std::chrono::milliseconds timeout) {
  return RunUntil([&] { return replies_[stream].closed; }, timeout);
}

bool H2TestClient::RunUntilClosed(std::chrono::milliseconds timeout) {
  return RunUntil([&] { return closed_; }, timeout);
}

std::uint32_t H2TestClient::RemoteSetting(nghttp2_settings_id id) const {
  return nghttp2_session_get_remote_settings(session_, id);
}

int H2TestClient::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                           std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                           std::uint8_t, void* user) {
  auto& self = *static_cast<H2TestClient*>(user);
  std::string n(reinterpret_cast<const char*>(name), nameLength);
  std::string v(reinterpret_cast<const char*>(value), valueLength);
  auto& reply = self.replies_[frame->hd.stream_id];
  // Fields of an interim response are dropped when the next :status clears the list: after 103
  // with a link field and then 200, only the fields of the 200 remain. Trailers carry no :status
  // and so are appended to the headers.
  if (n == ":status") {
    reply.status = std::stoi(v);
    if (reply.status >= 100 && reply.status < 200) return 0;  // interim
    reply.headers.clear();
  }
  reply.headers.emplace_back(std::move(n), std::move(v));
  return 0;
}

int H2TestClient::onData(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                         std::size_t length, void* user) {
  static_cast<H2TestClient*>(user)->replies_[stream].body.append(reinterpret_cast<const char*>(data),
                                                                 length);
  return 0;
}

int H2TestClient::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<H2TestClient*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    // A later GOAWAY replaces an earlier one.
    self.goAway_ = H2GoAway{frame->goaway.error_code, frame->goaway.last_stream_id};
  } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
    self.replies_[frame->hd.stream_id].resetCode = frame->rst_stream.error_code;
  }
  return 0;
}

int H2TestClient::onStreamClose(nghttp2_session*, std::int32_t stream, std::uint32_t, void* user) {
  // Set for streams reset by either side as well as for those that ended normally; resetCode is
  // set only by a reset the server sent.
  static_cast<H2TestClient*>(user)->replies_[stream].closed = true;
  return 0;
}

ssize_t H2TestClient::onSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                             void* user) {
  // Accepting everything lets nghttp2 empty its queue in one go; waiting for the socket is left to
  // flush.
  static_cast<H2TestClient*>(user)->pending_.append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

}  // namespace http::testing
