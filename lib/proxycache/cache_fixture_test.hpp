#pragma once
// Shared test helpers: a cache on a scratch work directory whose log is kept
// as JSON lines, and lookups run the way the server runs them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/proxycache/proxycache.hpp"

namespace proxycache::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The entries of a log written as JSON lines; a last line without its line
// feed is still being written and is left out.
inline std::vector<boost::json::object> jsonLogEntries(const std::string& path) {
  std::vector<boost::json::object> out;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line) && !lines.eof();) {
    out.push_back(boost::json::parse(line).as_object());
  }
  return out;
}

// A text field of a log entry; "<none>" when absent.
inline std::string logField(const boost::json::object& entry, std::string_view name) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->value().is_string()) return "<none>";
  return std::string(it->value().as_string());
}

// Polls `done` until it holds, for at most `bound`; whether it came to hold.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class CacheDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/proxycache-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work_ = pattern;
    config_.Service.WorkingDirectory = work_;
    dir_ = config::JoinPath(work_, "proxycache");
    logPath_ = work_ + "/log.jsonl";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
  }

  void TearDown() override {
    ::chmod(dir_.c_str(), 0750);
    cache_.reset();
    ::close(logFd_);
    std::filesystem::remove_all(work_);
  }

  // Makes the cache of the work directory, as the server does at start.
  void open(CacheLimits limits = {}) {
    auto logger = slog::New({.serviceName = "test", .level = "debug", .json = true},
                            {.fd = logFd_, .color = false});
    auto made = NewProxyCache(config_, logger, limits);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    cache_ = *made;
    ASSERT_EQ(cache_->CacheDir(), dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A file last modified `age` before now (negative: in the future).
  void writeFile(const std::string& name, std::chrono::seconds age, const std::string& bytes = "x") {
    std::ofstream(path(name), std::ios::binary) << bytes;
    const auto when = std::chrono::system_clock::now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
  }

  void logClean(const std::string& key, std::int64_t size, std::uint32_t checksum = 7) {
    ASSERT_TRUE(cache_->Journal->LogClean(key, {.Size = size, .Checksum = checksum}).has_value());
  }
  void logDirty(const std::string& key) { ASSERT_TRUE(cache_->Journal->LogDirty(key).has_value()); }

  std::string journalText() const { return readFile(path("journal")); }

  // The entry with this message; fails the test when there is none.
  boost::json::object logEntry(std::string_view message) const {
    for (auto& entry : jsonLogEntries(logPath_)) {
      if (entry.contains("message") && entry.at("message").as_string() == message) return entry;
    }
    ADD_FAILURE() << "no log entry " << message << " in\n" << readFile(logPath_);
    return {};
  }
  static std::string field(const boost::json::object& entry, std::string_view name) { return logField(entry, name); }

  config::Config config_;
  std::string work_, dir_, logPath_;
  int logFd_ = -1;
  std::shared_ptr<ProxyCache> cache_;
};

// Runs ProxyURL on a small pool of I/O threads, as the server does.
class Lookups {
 public:
  explicit Lookups(std::shared_ptr<ProxyCache> cache) : cache_(std::move(cache)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Lookups() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  std::future<core::Result<std::string>> Start(std::string url) {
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
  core::Result<std::string> Get(std::string url) { return Start(std::move(url)).get(); }

 private:
  std::shared_ptr<ProxyCache> cache_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace proxycache::testing
