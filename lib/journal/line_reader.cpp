/*
 * Hands out buffered lines first and reads another block when no complete line is left, keeping an
 * unfinished piece for the next read to extend.
 */
#include "lib/journal/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace journal {

// At least one byte, because doubling an empty buffer would never grow it.
LineReader::LineReader(int fd, size_t blockSize) : fd_(fd), buffer_(blockSize > 0 ? blockSize : 1) {}

std::optional<std::string_view> LineReader::Next() {
  for (;;) {
    if (std::optional<std::string_view> line = NextBuffered()) return line;
    if (atEnd_) return std::nullopt;

    // Must precede the read: with a full buffer the read would ask for 0 bytes, and its result of
    // 0 would pass for the end of the file.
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
