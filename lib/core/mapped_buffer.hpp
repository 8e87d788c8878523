#pragma once
// Bytes in an anonymous mapping of their own. Heap memory goes back to the
// allocator when freed and is handed out and written again; these pages go
// back to the system instead. A socket that was given them by reference
// (vmsplice, then splice) and still holds them after the buffer is gone
// therefore keeps sending the bytes it was given, never someone else's.

#include <cstddef>
#include <string_view>

namespace core {

// Below this size, mapping a buffer and sending it by reference costs more
// than allocating it and copying it.
inline constexpr std::size_t kWorthMappingBytes = 64 * 1024;

class MappedBuffer {
 public:
  MappedBuffer() = default;
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer();

  // Room for at least `capacity` bytes, the first size() kept. The pages are
  // mapped at once (no fault per page as they are filled). Throws
  // std::bad_alloc when the system refuses, as any allocation does.
  void Reserve(std::size_t capacity);
  // The first `size` bytes (at most capacity()) are the buffer's content.
  void Resize(std::size_t size);

  char* Data() { return data_; }
  const char* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return capacity_; }
  std::string_view View() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // the mapping's length, whole pages
};

}  // namespace core
