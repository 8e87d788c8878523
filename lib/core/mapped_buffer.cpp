/*
 * Keeps bytes in an anonymous mapping that grows by whole pages: Reserve maps or remaps, Resize
 * then marks how much is content, and a move empties its source so that only one object unmaps the
 * pages.
 */
#include "lib/core/mapped_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <new>
#include <utility>

namespace core {

namespace {

// Rounds up: with 4096-byte pages, 5000 gives 8192 and 4096 stays 4096.
std::size_t wholePages(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    // Takes over the old mapping, which is unmapped when this local leaves the block.
    MappedBuffer old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

MappedBuffer::~MappedBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

void MappedBuffer::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  const std::size_t length = wholePages(capacity);
  void* mapped = data_ == nullptr
                     ? ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                              -1, 0)
                     : ::mremap(data_, capacity_, length, MREMAP_MAYMOVE);
  // The members are still untouched here, so a failed growth leaves the old mapping and content in
  // place.
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(mapped);
  capacity_ = length;
}

void MappedBuffer::Resize(std::size_t size) {
  assert(size <= capacity_);
  size_ = size;
}

}  // namespace core
