/*
 * Runs each fsync by one of three routes and hands its errno to the callback through the executor.
 * On the kernel route Sync submits to the ring and keeps the callback in inFlight_ under a fresh
 * id; the eventfd then wakes awaitCompletions, and reapCompletions matches ids to callbacks. No
 * lock guards this state, which is why calls must stay on the executor's one thread.
 */
#include "lib/proxycache/file_syncer.hpp"

#include <linux/magic.h>
#include <sys/eventfd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "lib/core/pools.hpp"

namespace proxycache {
namespace {

// Room for this many fsyncs under way at once; the completion queue holds
// twice as many. Beyond them an fsync goes to the disk pool, so that no
// completion can ever overflow the queue.
constexpr unsigned kRingEntries = 128;
constexpr std::size_t kMaxInFlight = 2 * kRingEntries;

int errnoOfFsync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace

FileSyncer::Mode FileSyncer::ModeFor(const std::string& directory) {
  struct statfs fileSystem {};
  if (::statfs(directory.c_str(), &fileSystem) != 0) return Mode::Kernel;
  const bool inMemory = fileSystem.f_type == TMPFS_MAGIC || fileSystem.f_type == RAMFS_MAGIC;
  return inMemory ? Mode::AtOnce : Mode::Kernel;
}

std::shared_ptr<FileSyncer> FileSyncer::Make(boost::asio::any_io_executor executor, Mode wanted) {
  std::shared_ptr<FileSyncer> syncer(new FileSyncer(std::move(executor)));
  if (wanted == Mode::AtOnce) syncer->atOnce_ = true;
  // A failure leaves ring_ empty, and that alone sends Sync to the disk pool.
  if (wanted == Mode::Kernel) (void)syncer->openRing();
  return syncer;
}

FileSyncer::FileSyncer(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), completions_(executor_) {}

FileSyncer::~FileSyncer() {
  if (ring_) io_uring_queue_exit(&*ring_);
}

bool FileSyncer::openRing() {
  const int signal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal < 0) return false;
  // completions_ owns the eventfd from here on, so the failure paths close it through completions_
  // and never directly.
  completions_.assign(signal);
  io_uring ring{};
  if (io_uring_queue_init(kRingEntries, &ring, 0) != 0) {
    completions_.close();
    return false;
  }
  if (io_uring_register_eventfd(&ring, signal) != 0) {
    io_uring_queue_exit(&ring);
    completions_.close();
    return false;
  }
  ring_ = ring;
  return true;
}

void FileSyncer::Sync(int fd, Done done) {
  if (atOnce_) {
    // The capture is evaluated before post is called, so the fsync runs here and only the callback
    // is deferred.
    boost::asio::post(
        executor_, [done = std::move(done), errnum = errnoOfFsync(fd)]() mutable { done(errnum); });
    return;
  }
  io_uring_sqe* request = nullptr;
  if (ring_ && inFlight_.size() < kMaxInFlight) request = io_uring_get_sqe(&*ring_);
  if (request) {
    const std::uint64_t id = nextId_++;
    io_uring_prep_fsync(request, fd, 0);
    io_uring_sqe_set_data64(request, id);
    if (io_uring_submit(&*ring_) == 1) {
      inFlight_.emplace(id, std::move(done));
      awaitCompletions();
      return;
    }
    // Not taken (the kernel is short of memory, say): the request is
    // withdrawn unsent and the disk pool does the work.
    io_uring_prep_nop(request);
    io_uring_sqe_set_data64(request, id);
  }
  boost::asio::post(core::DiskPool(), [fd, done = std::move(done), executor = executor_]() mutable {
    boost::asio::post(
        executor, [done = std::move(done), errnum = errnoOfFsync(fd)]() mutable { done(errnum); });
  });
}

void FileSyncer::awaitCompletions() {
  // One wait at a time serves every fsync under way. It holds a shared_ptr to the syncer, which
  // thus outlives its last owner while a wait is pending.
  if (awaiting_ || inFlight_.empty()) return;
  awaiting_ = true;
  completions_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](boost::system::error_code) {
                            self->awaiting_ = false;
                            self->reapCompletions();
                          });
}

void FileSyncer::reapCompletions() {
  // Reset before the queue is read: a completion arriving later signals again, whereas resetting
  // afterwards could swallow its signal.
  eventfd_t signalled = 0;
  (void)::eventfd_read(completions_.native_handle(), &signalled);
  std::vector<std::pair<Done, int>> ended;
  unsigned head = 0;
  unsigned seen = 0;
  io_uring_cqe* completion = nullptr;
  io_uring_for_each_cqe(&*ring_, head, completion) {
    ++seen;
    auto it = inFlight_.find(io_uring_cqe_get_data64(completion));
    if (it == inFlight_.end()) continue;  // a withdrawn request
    // The kernel reports failure as a negated errno: a res of -5 reaches the callback as 5.
    ended.emplace_back(std::move(it->second), completion->res < 0 ? -completion->res : 0);
    inFlight_.erase(it);
  }
  io_uring_cq_advance(&*ring_, seen);
  awaitCompletions();
  // Callbacks run last, from a local list, because one may call Sync again and change inFlight_.
  for (auto& [done, errnum] : ended) done(errnum);
}

}  // namespace proxycache
