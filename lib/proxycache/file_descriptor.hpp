#pragma once

#include <unistd.h>

namespace proxycache {

// Closes the descriptor on every path out of the scope that opened it.
class fileDescriptor {
 public:
  explicit fileDescriptor(int fd) : fd_(fd) {}
  ~fileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace proxycache
