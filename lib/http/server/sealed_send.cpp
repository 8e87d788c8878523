#include "lib/http/server/sealed_send.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <string>

#include "lib/http/server/socket_send.hpp"
#include "lib/http/server/spares.hpp"

namespace http {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// The most plaintext one record holds.
constexpr std::size_t kRecordBytes = 16 * 1024;
// Sealed bytes gathered for one socket write: sixteen full records.
constexpr std::size_t kBatchBytes = 256 * 1024;
// A batch's buffer is held only while its bytes are on their way, then
// kept for the next send on the thread; beyond this many it is freed.
constexpr std::size_t kSpareBatchesPerThread = 8;

thread_local Spares<std::string, kSpareBatchesPerThread> spareBatches;

// A write-only BIO that appends what OpenSSL writes to the std::string set
// as its data, and never refuses.
int appendToBatch(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  static_cast<std::string*>(::BIO_get_data(bio))->append(data, size);
  *written = size;
  return 1;
}

long batchControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO* newBatchSink() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sealed batch");
    ::BIO_meth_set_write_ex(m, appendToBatch);
    ::BIO_meth_set_ctrl(m, batchControl);
    return m;
  }();
  BIO* bio = ::BIO_new(method);
  if (bio) ::BIO_set_init(bio, 1);
  return bio;
}

// While alive, the connection's records go to `batch` instead of the
// stream's own buffer. Lives only between two awaits, so no operation of
// the stream ever sees the swap.
class SealInto {
 public:
  SealInto(SSL* ssl, std::string& batch) : ssl_(ssl), saved_(::SSL_get_wbio(ssl)) {
    thread_local const std::unique_ptr<BIO, decltype(&::BIO_free)> sink(newBatchSink(), ::BIO_free);
    if (!sink) return;
    ::BIO_set_data(sink.get(), &batch);
    // SSL_set0_wbio takes over one reference and drops one of the BIO it
    // replaces: each side gets one of its own.
    ::BIO_up_ref(sink.get());
    ::BIO_up_ref(saved_);
    ::SSL_set0_wbio(ssl_, sink.get());
    swapped_ = true;
  }
  ~SealInto() {
    if (swapped_) ::SSL_set0_wbio(ssl_, saved_);
  }
  SealInto(const SealInto&) = delete;
  SealInto& operator=(const SealInto&) = delete;

  bool Swapped() const { return swapped_; }

 private:
  SSL* ssl_;
  BIO* saved_;
  bool swapped_ = false;
};

error_code sslError() {
  const unsigned long code = ::ERR_get_error();
  return code != 0 ? error_code(static_cast<int>(code), net::error::get_ssl_category())
                   : error_code(net::error::broken_pipe);
}

// Seals plaintext from the front of `rest` into `batch` until the batch is
// full or nothing is `left`.
template <class Rest>
error_code sealBatch(SSL* ssl, Rest& rest, std::size_t& left, std::string& batch) {
  SealInto sealing(ssl, batch);
  if (!sealing.Swapped()) return net::error::no_memory;
  ::ERR_clear_error();
  while (left > 0 && batch.size() < kBatchBytes) {
    const net::const_buffer first = *rest.begin();
    std::string_view plain;
    if (first.size() >= kRecordBytes) {
      plain = {static_cast<const char*>(first.data()), std::min(first.size(), kBatchBytes)};
    } else {
      // Short pieces (a head, the frame headers of HTTP/2) share a record.
      thread_local std::array<char, kRecordBytes> gathered;
      plain = {gathered.data(), net::buffer_copy(net::buffer(gathered), rest)};
    }
    // The stream's TLS sets partial writes: each call seals one record.
    std::size_t written = 0;
    if (::SSL_write_ex(ssl, plain.data(), plain.size(), &written) != 1) return sslError();
    rest.consume(written);
    left -= written;
  }
  return {};
}

}  // namespace

net::awaitable<error_code> SendSealed(TlsStream& stream, std::span<const net::const_buffer> buffers,
                                      std::chrono::steady_clock::time_point deadline) {
  boost::beast::buffers_suffix<std::span<const net::const_buffer>> rest(buffers);
  std::size_t left = net::buffer_size(buffers);
  std::string batch = spareBatches.Take().value_or(std::string());
  error_code ec;
  while (!ec && left > 0) {
    batch.clear();
    ec = sealBatch(stream.native_handle(), rest, left, batch);
    if (!ec)
      ec = co_await SendAll(boost::beast::get_lowest_layer(stream), batch, left > 0 ? MSG_MORE : 0,
                            deadline);
  }
  spareBatches.Keep(std::move(batch));
  co_return ec;
}

}  // namespace http
