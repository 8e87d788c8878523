/*
 * Sets up caches on scratch directories and gives tests a way to see what they did. The fixture
 * logs to a file inside its scratch directory, and the log helpers read that file back from disk
 * as JSON objects. Lookups run as coroutines on a separate thread pool, and their outcomes come
 * back through futures. The fixture's open() must have succeeded before its cache or journal is
 * used.
 */
#include "lib/proxycache/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/core/read_file.hpp"

namespace proxycache::testing {

std::vector<boost::json::object> jsonLogEntries(const std::string& path) {
  std::vector<boost::json::object> out;
  std::istringstream lines(core::ReadFile(path).value_or(""));
  // A last line without a line feed makes getline reach the end of the file, which stops the loop
  // before that line is parsed. A log that cannot be read gives no entries.
  for (std::string line; std::getline(lines, line) && !lines.eof();) {
    out.push_back(boost::json::parse(line).as_object());
  }
  return out;
}

std::string logField(const boost::json::object& entry, std::string_view name) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->value().is_string()) return "<none>";
  return std::string(it->value().as_string());
}

// The condition is tested before the clock, so it is checked at least once even with a bound of
// zero.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

journal::Journal& CacheInternals::Journal(const ProxyCache& cache) { return *cache.store_->journal_; }

journal::LRU& CacheInternals::LRU(const ProxyCache& cache) { return *cache.store_->lru_; }

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern << " failed";
  path_ = pattern;
}

ScratchDir::~ScratchDir() { std::filesystem::remove_all(path_); }

JsonLog::JsonLog(std::string path)
    : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
  if (!fd_.Valid()) ADD_FAILURE() << "cannot open " << path_;
}

slog::Logger JsonLog::Logger() const {
  return slog::New({.serviceName = "test", .level = "debug", .json = true},
                   {.fd = fd_.Get(), .color = false});
}

void CacheDirTest::SetUp() {
  config_.Service.WorkingDirectory = work_;
  dir_ = config::JoinPath(work_, "proxycache");
}

// Mode 0750 gives the owner full access again if a test took it away, so that scratch_ can remove
// the directory.
void CacheDirTest::TearDown() {
  ::chmod(dir_.c_str(), 0750);
  cache_.reset();
}

void CacheDirTest::open(CacheLimits limits) {
  cache_.reset();  // one journal per file at a time
  auto made = NewProxyCache(config_, log_.Logger(), limits);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  cache_ = *made;
  ASSERT_EQ(cache_->CacheDir(), dir_);
}

// The times are set after the stream has closed, since a later write would move them again.
// Nanoseconds are split into seconds and rest: 1500000000 becomes 1 and 500000000.
void CacheDirTest::writeFile(const std::string& name, std::chrono::seconds age, const std::string& bytes) {
  std::ofstream(path(name), std::ios::binary) << bytes;
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
}

// Returns the first match in the log, not the latest.
boost::json::object CacheDirTest::logEntry(std::string_view message) const {
  for (auto& entry : jsonLogEntries(logPath_)) {
    if (entry.contains("message") && entry.at("message").as_string() == message) return entry;
  }
  ADD_FAILURE() << "no log entry " << message << " in\n" << core::ReadFile(logPath_).value_or("");
  return {};
}

// The work guard keeps run() from returning while no lookup is pending.
Lookups::Lookups(std::shared_ptr<ProxyCache> cache) : cache_(std::move(cache)) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Without the guard, run() returns once pending lookups are done; the threads are joined before
// io_ goes away.
Lookups::~Lookups() {
  work_.reset();
  for (auto& t : threads_) t.join();
}

// The handler shares the promise, which must outlive this call. A thrown exception reaches the
// future as an exception, a cache error as a value.
std::future<core::Result<std::string>> Lookups::Start(std::string url) {
  auto promise = std::make_shared<std::promise<core::Result<std::string>>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(io_, cache_->ProxyURL(std::move(url)),
                        [promise](std::exception_ptr fault, core::Result<ContentPtr> got) {
                          if (fault) return promise->set_exception(fault);
                          if (!got) return promise->set_value(std::unexpected(got.error()));
                          promise->set_value(std::string((*got)->Payload));
                        });
  return future;
}

}  // namespace proxycache::testing
