#pragma once
// Splits a file into lines, reading ahead in large blocks so that a long
// journal costs a few hundred reads rather than one per 4 KiB.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace journal {

class LineReader {
 public:
  static constexpr size_t kDefaultBlockSize = 256 * 1024;

  // Reads fd from its current position into a buffer of blockSize bytes. A
  // line longer than the buffer doubles it until the line fits; otherwise the
  // buffer stays at one block whatever the file's length.
  explicit LineReader(int fd, size_t blockSize = kDefaultBlockSize);

  // The next line, line feed included, valid until the next call to Next;
  // nullopt at the end of the file. A failed read hands back the text read
  // since the last line feed (possibly empty) as a line of its own, and
  // reading goes on after it.
  std::optional<std::string_view> Next();
  // The next line when it is already in the buffer whole, else nullopt
  // (then Next reads on). It never reads, so the lines it hands out stay
  // valid together until the next call to Next: a caller may hold several.
  std::optional<std::string_view> NextBuffered() {
    const char* from = buffer_.data() + begin_;
    const void* lf = std::memchr(from + scanned_, '\n', Pending() - scanned_);
    if (lf == nullptr) {
      scanned_ = Pending();
      return std::nullopt;
    }
    const size_t length = static_cast<size_t>(static_cast<const char*>(lf) - from) + 1;
    begin_ += length;
    scanned_ = 0;
    consumed_ += static_cast<int64_t>(length);
    return std::string_view(from, length);
  }

  // Bytes handed out so far.
  int64_t Consumed() const { return consumed_; }
  // Bytes read after the last line feed; at the end of the file, the piece an
  // append cut short left behind.
  size_t Pending() const { return end_ - begin_; }

 private:
  // Moves the pending piece to the front, growing the buffer when the piece
  // fills it, so that the next read has room.
  void makeRoom();

  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;    // start of the bytes not yet handed out
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // pending bytes known to hold no line feed
  int64_t consumed_ = 0;
  bool atEnd_ = false;
};

}  // namespace journal
