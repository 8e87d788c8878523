/*
 * Turns a log entry into a finished line and writes lines to the descriptor. Render borrows a
 * pooled buffer for the timestamp and hands it to the JSON or console renderer. Emit writes under
 * a mutex, so lines from threads sharing a Sink do not mix. The pool is per thread and needs no
 * lock.
 */
#include "lib/log/sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "lib/core/sigpipe_guard.hpp"

namespace slog::detail {
namespace {

void reportWriteFailure(int errnum) {
  std::string line = "slog: could not write event: ";
  line += std::strerror(errnum);
  line += '\n';
  // Best effort: when standard error itself is gone there is nowhere left.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

constexpr size_t kPooledBuffers = 8;
constexpr size_t kLargestPooled = 64 * 1024;
constexpr size_t kInitialCapacity = 512;

struct BufferPool {
  std::vector<std::string*> free;
  ~BufferPool() {
    for (std::string* b : free) delete b;
  }
};
thread_local BufferPool pool;

}  // namespace

void Sink::Render(std::string& line, Level entryLevel, std::string_view records,
                  std::string_view message) const {
  std::string& timestamp = *AcquireBuffer();
  AppendTimestamp(timestamp, clock ? clock() : std::chrono::system_clock::now());
  if (json) {
    RenderJSON(line, *this, entryLevel, records, timestamp, message);
  } else {
    RenderConsole(line, *this, entryLevel, records, timestamp, message);
  }
  ReleaseBuffer(&timestamp);
}

void Sink::Emit(std::string_view line) const {
  std::lock_guard lock(writeMutex_);
  std::optional<core::SigpipeGuard> guard;
  if (pipeLike) guard.emplace();
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EPIPE && guard) guard->BrokePipe();
      reportWriteFailure(errno);
      return;
    }
    // There are still bytes to write here, so a zero result could repeat forever; it ends the loop
    // as EIO instead.
    if (n == 0) {
      reportWriteFailure(EIO);
      return;
    }
    // If the kernel takes 60 bytes of a 100-byte line, the next round starts at byte 60 with 40
    // left.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string* AcquireBuffer() {
  if (pool.free.empty()) {
    auto* buffer = new std::string;
    buffer->reserve(kInitialCapacity);
    return buffer;
  }
  std::string* buffer = pool.free.back();
  pool.free.pop_back();
  return buffer;
}

void ReleaseBuffer(std::string* buffer) {
  // Buffers grown past 64 KiB are freed, so an idle thread holds at most eight buffers of up to 64
  // KiB each.
  if (pool.free.size() >= kPooledBuffers || buffer->capacity() > kLargestPooled) {
    delete buffer;
    return;
  }
  buffer->clear();
  pool.free.push_back(buffer);
}

}  // namespace slog::detail
