/*
 * Inflates a gzip body piece by piece through one zlib stream that keeps its state between calls.
 * Write feeds the input and hands each buffer of output to the callback, and Finish tells
 * afterwards whether the input ended between members. An error from zlib or from the callback is
 * remembered, so later calls fail too.
 */
#include "lib/httpclient/gzip_decoder.hpp"

namespace httpclient {
namespace {
constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // gzip wrapper only
}

GzipDecoder::GzipDecoder() {
  if (inflateInit2(&stream_, kGzipWindowBits) != Z_OK) broken_ = true;
}

GzipDecoder::~GzipDecoder() { inflateEnd(&stream_); }

core::Status GzipDecoder::Write(std::string_view in, const Output& out) {
  if (broken_) return core::Fail("gzip: invalid header");
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream_.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  do {
    // Set only when there is input: an extra pass after a full buffer that ended a member finds
    // none, so Finish still sees a complete stream.
    if (stream_.avail_in > 0) inMember_ = true;
    stream_.next_out = reinterpret_cast<Bytef*>(buf);
    stream_.avail_out = sizeof buf;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    if (stream_.avail_out < sizeof buf) {
      if (auto taken = out(std::string_view(buf, sizeof buf - stream_.avail_out)); !taken) {
        broken_ = true;
        return taken;
      }
    }
    if (rc == Z_STREAM_END) {
      inMember_ = false;
      inflateReset(&stream_);
    } else if (rc == Z_BUF_ERROR) {
      break;  // needs more input
    } else if (rc != Z_OK) {
      broken_ = true;
      return core::Fail(std::string("gzip: ") + (stream_.msg ? stream_.msg : "invalid data"));
    }
  } while (stream_.avail_in > 0 || stream_.avail_out == 0);
  return {};
}

core::Status GzipDecoder::Finish() const {
  if (broken_) return core::Fail("gzip: invalid data");
  if (inMember_) return core::Fail("unexpected EOF");
  return {};
}

}  // namespace httpclient
