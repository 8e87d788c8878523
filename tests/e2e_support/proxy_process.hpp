#pragma once
// The real assets-proxy binary as a child process: started with the given
// switches in a work directory, its standard output and error captured, and
// stopped (or reaped) at the end of the test.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_support/sandbox_env.hpp"
#include "lib/core/error.hpp"

namespace e2e {

struct ExitStatus {
  int code = -1;   // exit status when the process exited
  int signal = 0;  // the signal that ended it, else 0
};

struct ProxyOptions {
  std::vector<std::string> args;       // switches, e.g. {"-s=false", "-l", "127.0.0.1:0"}
  std::filesystem::path workdir;       // the process's current directory; empty: a new temp dir
  std::filesystem::path binary = ProxyBinary();
  bool waitForStartLine = true;        // Start returns once the start-up line is out
  // Standard error is a pipe whose reader is gone before the process starts:
  // every write to it fails with EPIPE. Stderr() stays empty.
  bool brokenStderr = false;
  std::chrono::milliseconds startTimeout{60'000};
};

class ProxyProcess {
 public:
  static constexpr std::string_view kStartLinePrefix = "Quillmere assets proxy listening at ";

  // Starts the binary. With waitForStartLine, fails when the process ends or
  // stays silent instead; the error then carries what it wrote on stderr.
  static core::Result<std::unique_ptr<ProxyProcess>> Start(ProxyOptions options);

  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  ~ProxyProcess();  // Stop()

  // The base URL from the start-up line ("https://localhost:41214"), or empty.
  std::string Url() const;
  pid_t Pid() const { return pid_; }
  const std::filesystem::path& WorkDir() const { return workdir_; }

  // Everything written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until stdout (or stderr) holds `needle`; false on time-out.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) const;

  // Waits for the process to end on its own; nothing when it is still running.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);

  // SIGTERM, then SIGKILL when it has not ended after 10 s. Idempotent.
  ExitStatus Stop();

 private:
  ProxyProcess(pid_t pid, int outFd, int errFd, std::filesystem::path workdir);
  bool waitFor(const std::string& stream, std::string_view needle,
               std::chrono::milliseconds timeout) const;
  void readOutput(int outFd, int errFd);

  pid_t pid_;
  std::filesystem::path workdir_;
  std::optional<ExitStatus> exit_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace e2e
