#include "lib/journal/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace journal {

LineReader::LineReader(int fd, size_t blockSize) : fd_(fd), buffer_(blockSize > 0 ? blockSize : 1) {}

std::optional<std::string_view> LineReader::Next() {
  for (;;) {
    const char* from = buffer_.data() + begin_;
    if (const void* lf = std::memchr(from + scanned_, '\n', Pending() - scanned_)) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(lf) - from) + 1;
      begin_ += length;
      scanned_ = 0;
      consumed_ += static_cast<int64_t>(length);
      return std::string_view(from, length);
    }
    scanned_ = Pending();
    if (atEnd_) return std::nullopt;

    makeRoom();
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      atEnd_ = true;
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    std::string_view text(buffer_.data() + begin_, Pending());
    consumed_ += static_cast<int64_t>(text.size());
    begin_ = end_;
    scanned_ = 0;
    return text;
  }
}

void LineReader::makeRoom() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, Pending());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
}

}  // namespace journal
