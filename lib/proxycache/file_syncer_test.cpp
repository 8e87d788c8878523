/*
 * Exercises FileSyncer in its three modes with real descriptors and an io_context running on a
 * thread of its own. The syncer is made on that thread and syncAll posts its calls there, while
 * the test thread blocks on a promise until the last callback has run. Each callback records its
 * errno, its thread and whether Sync was still on the stack.
 */
#include "lib/proxycache/file_syncer.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/file_descriptor.hpp"
#include "lib/proxycache/test_support.hpp"

namespace proxycache {
namespace {

// Each case runs with the kernel's queue, with the disk pool (a machine
// without io_uring takes it for every fsync) and at once (a cache on tmpfs).
class FileSyncerTest : public ::testing::TestWithParam<FileSyncer::Mode> {
 protected:
  // The thread is declared after io_ and working_, so both exist when run() starts, and the work
  // guard keeps run() from returning while idle.
  FileSyncerTest() : loopThread_([this] { io_.run(); }) {}
  ~FileSyncerTest() override {
    // Dropping the guard lets run() return once the remaining work is done; the join must come
    // before the members the loop uses are destroyed.
    working_.reset();
    loopThread_.join();
  }

  void SetUp() override {
    syncer_ = makeOnLoop();
    // Only the Kernel case can differ here, since Make falls back to the disk pool when it cannot
    // open a ring.
    if (syncer_->InUse() != GetParam()) GTEST_SKIP() << "this kernel gives the process no io_uring";
  }

  struct Ended {
    // No errno is -1, so an entry that no callback filled cannot pass for a success.
    int errnum = -1;
    bool onLoop = false;
    bool insideSync = false;  // a completion must never run inside the call
  };

  // Syncs every descriptor at once, from the loop's thread as callers must,
  // and waits for every completion.
  std::vector<Ended> syncAll(const std::vector<int>& fds) {
    std::vector<Ended> ended(fds.size());
    std::promise<void> allDone;
    // Plain variables suffice for the count and the flag: the loop's thread alone changes them,
    // and the promise hands the results over to the test thread.
    std::size_t left = fds.size();
    bool insideSync = false;
    boost::asio::post(io_, [&] {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        insideSync = true;
        syncer_->Sync(fds[i], [&, i](int errnum) {
          // The flag is true only while Sync has not returned, so a callback run from within the
          // call would record true. The index is captured by value because the loop has moved on
          // by then.
          ended[i] = Ended{errnum, loopThread_.get_id() == std::this_thread::get_id(), insideSync};
          if (--left == 0) allDone.set_value();
        });
        insideSync = false;
      }
    });
    if (allDone.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << left << " of " << fds.size() << " syncs never completed";
      std::abort();  // the loop still refers to this frame
    }
    return ended;
  }

  // The caller must hold the returned descriptor until its sync has completed, since closing it
  // earlier would break Sync's precondition.
  core::FileDescriptor writtenFile(const std::string& name) {
    core::FileDescriptor file(::open((scratch_.Path() + "/" + name).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_GE(file.Get(), 0);
    EXPECT_EQ(::write(file.Get(), "asset bytes", 11), 11);
    return file;
  }

  std::shared_ptr<FileSyncer> makeOnLoop() {
    std::promise<std::shared_ptr<FileSyncer>> made;
    boost::asio::post(io_,
                      [&] { made.set_value(FileSyncer::Make(io_.get_executor(), GetParam())); });
    return made.get_future().get();
  }

  testing::ScratchDir scratch_{"file-syncer-test"};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> working_{
      io_.get_executor()};
  std::thread loopThread_;
  std::shared_ptr<FileSyncer> syncer_;
};

TEST_P(FileSyncerTest, AWrittenFileIsSyncedAndTheCallerResumedOnTheLoop) {
  const auto file = writtenFile("one");
  const auto ended = syncAll({file.Get()});
  EXPECT_EQ(ended[0].errnum, 0);
  EXPECT_TRUE(ended[0].onLoop);
  EXPECT_FALSE(ended[0].insideSync);
}

TEST_P(FileSyncerTest, AFailedSyncReportsItsError) {
  int pipeEnds[2];
  // A pipe gives a valid, open descriptor on which fsync still fails, so the error path can be
  // tested without a faulty disk.
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const core::FileDescriptor reading(pipeEnds[0]), writing(pipeEnds[1]);
  const auto ended = syncAll({writing.Get()});
  EXPECT_EQ(ended[0].errnum, EINVAL) << "a pipe cannot be synced";
  EXPECT_TRUE(ended[0].onLoop);
  EXPECT_FALSE(ended[0].insideSync);
}

// More at once than the kernel's queue takes: the rest go to the disk pool,
// and every caller hears back.
TEST_P(FileSyncerTest, EverySyncOfABurstCompletes) {
  std::vector<core::FileDescriptor> files;
  std::vector<int> fds;
  // All 300 calls are made in one handler, so no completion is reaped between them. With a ring,
  // at most 256 can be in flight and at least 44 take the disk pool.
  for (int i = 0; i < 300; ++i) {
    files.push_back(writtenFile("burst-" + std::to_string(i)));
    fds.push_back(files.back().Get());
  }
  const auto ended = syncAll(fds);
  for (std::size_t i = 0; i < ended.size(); ++i) {
    EXPECT_EQ(ended[i].errnum, 0) << "file " << i;
    EXPECT_TRUE(ended[i].onLoop) << "file " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FileSyncerTest,
                         ::testing::Values(FileSyncer::Mode::Kernel, FileSyncer::Mode::DiskPool,
                                           FileSyncer::Mode::AtOnce),
                         [](const auto& info) {
                           // These strings become part of the test names, where GoogleTest does
                           // not accept spaces or dashes.
                           switch (info.param) {
                             case FileSyncer::Mode::Kernel: return "KernelQueue";
                             case FileSyncer::Mode::DiskPool: return "DiskPool";
                             case FileSyncer::Mode::AtOnce: return "AtOnce";
                           }
                           return "";
                         });

TEST(FileSyncerMode, AFileSystemInMemoryAloneIsSyncedAtOnce) {
  struct statfs shm {};
  // The mount is checked first because the expectation holds only where /dev/shm really is a
  // tmpfs.
  if (::statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << "no tmpfs at /dev/shm here";
  EXPECT_EQ(FileSyncer::ModeFor("/dev/shm"), FileSyncer::Mode::AtOnce);
}

}  // namespace
}  // namespace proxycache
