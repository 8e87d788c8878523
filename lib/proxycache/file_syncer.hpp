#pragma once
// Flushes files to stable storage with no thread of ours waiting: each fsync
// goes to the kernel through an io_uring, whose completions wake the event
// loop that asked. A fetch that has written its file can so have it flushed
// without handing itself to the disk pool and back.
//
// Where the kernel offers no io_uring (too old, or refused to this process,
// as container sandboxes may), the fsync runs on core::DiskPool() instead.
// On a file system that keeps files in memory alone (tmpfs, ramfs) fsync
// has nothing to flush and returns at once, so it is called right away: a
// kernel worker would cost two thread switches to do nothing.
//
// Every call comes from `executor`'s one thread, and every completion runs
// there.

#include <sys/uio.h>  // liburing.h needs iovec but does not include it

#include <liburing.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace proxycache {

class FileSyncer : public std::enable_shared_from_this<FileSyncer> {
 public:
  // The errno of the fsync, 0 when it succeeded.
  using Done = std::move_only_function<void(int)>;

  enum class Mode { Kernel, DiskPool, AtOnce };
  // AtOnce for a directory on a file system without stable storage, else
  // Kernel.
  static Mode ModeFor(const std::string& directory);
  // Kernel, when wanted, only when the kernel gives this process an io_uring,
  // else DiskPool.
  static std::shared_ptr<FileSyncer> Make(boost::asio::any_io_executor executor,
                                          Mode wanted = Mode::Kernel);
  ~FileSyncer();
  FileSyncer(const FileSyncer&) = delete;
  FileSyncer& operator=(const FileSyncer&) = delete;

  Mode InUse() const { return atOnce_ ? Mode::AtOnce : ring_ ? Mode::Kernel : Mode::DiskPool; }

  // fsync(fd); `done` runs on the executor, never inside this call. `fd` must
  // stay open until then.
  void Sync(int fd, Done done);

  // Sync for a completion token (boost::asio::use_awaitable).
  template <class Token>
  auto AsyncSync(int fd, Token&& token) {
    return boost::asio::async_initiate<Token, void(int)>(
        [this, fd](auto handler) {
          Sync(fd, Done([handler = std::move(handler)](int errnum) mutable {
                 std::move(handler)(errnum);
               }));
        },
        token);
  }

 private:
  explicit FileSyncer(boost::asio::any_io_executor executor);
  bool openRing();
  // Waits for the kernel's next completions while fsyncs are under way.
  void awaitCompletions();
  void reapCompletions();

  boost::asio::any_io_executor executor_;
  bool atOnce_ = false;
  std::optional<io_uring> ring_;
  // Signalled by the kernel for each completion; the loop watches it.
  boost::asio::posix::stream_descriptor completions_;
  bool awaiting_ = false;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, Done> inFlight_;
};

}  // namespace proxycache
