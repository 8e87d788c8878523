#pragma once
// What the HTTP/2 session hands to the socket in one write: frame bytes the
// library produced (copied, as they live only during its callback) and
// response body bytes referenced where they already are, kept alive by their
// owners until the write has finished. A 1 MiB asset thus goes from the
// cache's buffer to the write without a copy per frame.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/message/message.hpp"

namespace http {

class H2Outbox {
 public:
  void Copy(const std::uint8_t* data, std::size_t size);
  void Borrow(std::string_view data, const std::shared_ptr<const void>& owner);

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Valid until Clear.
  std::vector<boost::asio::const_buffer> Buffers() const;
  void Clear();

 private:
  struct Segment {
    std::size_t copied;  // index into copies_, or kBorrowed
    std::string_view borrowed;
  };
  static constexpr std::size_t kBorrowed = static_cast<std::size_t>(-1);

  std::vector<Segment> segments_;
  std::deque<std::string> copies_;
  std::vector<std::shared_ptr<const void>> owners_;
  std::size_t size_ = 0;
};

// Walks a response body, chunk by chunk, as DATA frames take it: the
// library first asks how much the next frame carries (Reserve), then sends
// that frame (Take). A streamed body arrives piece by piece (Append) while
// earlier pieces are sent; a piece is let go once its frames have taken it.
class H2BodyReader {
 public:
  // `total`: the whole body's length, the in-memory `chunks` and whatever
  // is appended later together.
  H2BodyReader(const std::vector<BodyChunk>& chunks, std::uint64_t total);

  void Append(BodyChunk chunk);
  // Bytes still to come through Append.
  std::uint64_t Missing() const { return total_ - received_; }
  // Bytes at hand that no frame has taken yet.
  std::uint64_t Buffered() const { return received_ - taken_; }

  // Up to `max` bytes more for the next frame; returns how many.
  std::size_t Reserve(std::size_t max);
  bool AllReserved() const { return reserved_ == total_; }
  // Puts the next `size` reserved bytes into `out`.
  void Take(std::size_t size, H2Outbox& out);

 private:
  std::deque<BodyChunk> chunks_;
  std::uint64_t total_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t reserved_ = 0;
  std::uint64_t taken_ = 0;
  std::size_t offset_ = 0;  // into chunks_.front()
};

}  // namespace http
