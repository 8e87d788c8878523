#pragma once
// The one owner of an open file descriptor: closed on every path out of the
// scope that opened it, handed on by moving.

#include <unistd.h>

#include <utility>

namespace core {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      closeQuietly();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { closeQuietly(); }

  // -1 when nothing is open.
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

  // Closes now, for a caller that must know whether close(2) failed (a file
  // whose last writes it reports): 0, or -1 with errno set. Nothing is open
  // afterwards either way.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  void closeQuietly() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd_ = -1;
};

}  // namespace core
