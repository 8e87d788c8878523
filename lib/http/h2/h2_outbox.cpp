/*
 * Collects the bytes of one socket write as an ordered list of segments, some copied into the
 * outbox, others borrowed from memory that a shared owner keeps alive. The body reader cuts a
 * chunked body into borrowed segments. It moves three running totals, and taken_ <= reserved_ <=
 * received_ holds while callers take no more than they reserved.
 */
#include "lib/http/h2/h2_outbox.hpp"

#include <algorithm>

namespace http {

void H2Outbox::Copy(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // Frame heads and control frames are small: gather neighbours in one piece.
  if (segments_.empty() || segments_.back().copied == kBorrowed) {
    copies_.emplace_back();
    segments_.push_back(Segment{copies_.size() - 1, {}});
  }
  copies_.back().append(reinterpret_cast<const char*>(data), size);
  size_ += size;
}

void H2Outbox::Borrow(std::string_view data, const std::shared_ptr<const void>& owner) {
  if (data.empty()) return;
  segments_.push_back(Segment{kBorrowed, data});
  // Only the last owner is compared: frames cut one after another from the same chunk add a single
  // reference.
  if (owners_.empty() || owners_.back() != owner) owners_.push_back(owner);
  size_ += data.size();
}

std::vector<boost::asio::const_buffer> H2Outbox::Buffers() const {
  std::vector<boost::asio::const_buffer> out;
  out.reserve(segments_.size());
  for (const auto& s : segments_) {
    out.emplace_back(s.copied == kBorrowed ? boost::asio::buffer(s.borrowed)
                                           : boost::asio::buffer(copies_[s.copied]));
  }
  return out;
}

void H2Outbox::Clear() {
  segments_.clear();
  copies_.clear();
  owners_.clear();
  size_ = 0;
}

H2BodyReader::H2BodyReader(const std::vector<BodyChunk>& chunks, std::uint64_t total) : total_(total) {
  for (const auto& chunk : chunks) Append(chunk);
}

void H2BodyReader::Append(BodyChunk chunk) {
  if (chunk.data.empty()) return;
  received_ += chunk.data.size();
  chunks_.push_back(std::move(chunk));
}

std::size_t H2BodyReader::Reserve(std::size_t max) {
  // With 11 bytes received and 8 reserved, a max of 100 yields 3.
  auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, received_ - reserved_));
  reserved_ += n;
  return n;
}

// size must not exceed what was reserved and not yet taken, or chunks_ runs empty inside the loop.
void H2BodyReader::Take(std::size_t size, H2Outbox& out) {
  taken_ += size;
  while (size > 0) {
    const BodyChunk& chunk = chunks_.front();
    std::size_t n = std::min(size, chunk.data.size() - offset_);
    out.Borrow(chunk.data.substr(offset_, n), chunk.owner);
    size -= n;
    offset_ += n;
    if (offset_ == chunk.data.size()) {
      // The outbox already holds the owner, so the borrowed bytes outlive the chunk.
      chunks_.pop_front();
      offset_ = 0;
    }
  }
}

}  // namespace http
