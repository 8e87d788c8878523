#pragma once
// What the cache's tests and the tests of the modules above it share
// (ap_proxycache_test_support): scratch directories, a log kept as JSON
// lines, a cache on a scratch work directory, the way into its journal, and
// lookups and coroutines run the way the server runs them.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "lib/core/file_descriptor.hpp"
#include "lib/core/read_file.hpp"
#include "lib/httpclient/test_origin.hpp"
#include "lib/journal/journal.hpp"
#include "lib/log/logger.hpp"
#include "lib/proxycache/proxycache.hpp"

namespace proxycache::testing {

using httpclient::testing::OriginReply;
using httpclient::testing::OriginRequest;
using httpclient::testing::TestOrigin;

// The entries of a log written as JSON lines; a last line without its line
// feed is still being written and is left out.
std::vector<boost::json::object> jsonLogEntries(const std::string& path);

// A text field of a log entry; "<none>" when absent.
std::string logField(const boost::json::object& entry, std::string_view name);

// Polls `done` until it holds, for at most `bound`; whether it came to hold.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(60));

// A new directory /tmp/<prefix>-XXXXXX, removed with all it holds at the end.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A debug log written as JSON lines to `path`, as the service writes it.
class JsonLog {
 public:
  explicit JsonLog(std::string path);
  const std::string& Path() const { return path_; }
  slog::Logger Logger() const;

 private:
  std::string path_;
  core::FileDescriptor fd_;
};

// The journal of a cache and its clean-entry LRU, which the cache keeps to
// itself, for tests that stage a state or check one. Staging goes through
// the journal, as the cache's own changes do.
struct CacheInternals {
  static journal::Journal& Journal(const ProxyCache& cache);
  static journal::LRU& LRU(const ProxyCache& cache);
};

// Runs one coroutine to its end on `io`; a fault it throws is thrown here.
template <class T>
T await(boost::asio::awaitable<T> task, boost::asio::io_context& io) {
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.run();
  return std::move(result).value();  // throws if `io` stopped before the coroutine ended
}

inline void await(boost::asio::awaitable<void> task, boost::asio::io_context& io) {
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// The same on a loop of its own.
template <class T>
T await(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return await(std::move(task), io);
}

class CacheDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the cache of the work directory, as the server does at start.
  void open(CacheLimits limits = {});

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A file last modified `age` before now (negative: in the future).
  void writeFile(const std::string& name, std::chrono::seconds age, const std::string& bytes = "x");

  // The journal of cache_ and its clean entries (CacheInternals).
  journal::Journal& cacheJournal() const { return CacheInternals::Journal(*cache_); }
  journal::LRU& cleanEntries() const { return CacheInternals::LRU(*cache_); }

  void logClean(const std::string& key, std::int64_t size, std::uint32_t checksum = 7) {
    ASSERT_TRUE(cacheJournal().LogClean(key, {.Size = size, .Checksum = checksum}).has_value());
  }
  void logDirty(const std::string& key) { ASSERT_TRUE(cacheJournal().LogDirty(key).has_value()); }

  std::string journalText() const { return core::ReadFile(path("journal")).value(); }

  // The entry with this message; fails the test when there is none.
  boost::json::object logEntry(std::string_view message) const;
  static std::string field(const boost::json::object& entry, std::string_view name) { return logField(entry, name); }

  ScratchDir scratch_{"proxycache-test"};
  JsonLog log_{scratch_.Path() + "/log.jsonl"};
  const std::string work_ = scratch_.Path();
  const std::string logPath_ = log_.Path();
  config::Config config_;
  std::string dir_;
  std::shared_ptr<ProxyCache> cache_;
};

// Runs ProxyURL on a small pool of I/O threads, as the server does.
class Lookups {
 public:
  explicit Lookups(std::shared_ptr<ProxyCache> cache);
  ~Lookups();
  std::future<core::Result<std::string>> Start(std::string url);
  core::Result<std::string> Get(std::string url) { return Start(std::move(url)).get(); }

 private:
  std::shared_ptr<ProxyCache> cache_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace proxycache::testing
