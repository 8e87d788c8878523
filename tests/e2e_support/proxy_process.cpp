/*
 * Runs the proxy binary as a child process and collects what it prints. Start connects the child's
 * stdout and stderr to two pipes, and a reader thread appends what arrives to out_ and err_ until
 * both pipes close, then sets eof_. These three are guarded by mu_, and changed_ wakes callers
 * waiting for text or for the end. WaitExit reaps the child and keeps the result in exit_, which
 * is used outside that lock; Stop and the destructor rely on it to end the child.
 */
#include "e2e_support/proxy_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

extern char** environ;

namespace e2e {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr auto kStopGrace = std::chrono::seconds(10);

// An exit with code 3 gives {3, 0}; death by SIGKILL gives {-1, 9}.
ExitStatus decode(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{.code = -1, .signal = WTERMSIG(status)};
  return ExitStatus{.code = WEXITSTATUS(status), .signal = 0};
}

}  // namespace

core::Result<std::unique_ptr<ProxyProcess>> ProxyProcess::Start(ProxyOptions options) {
  if (options.workdir.empty()) {
    auto dir = MakeTempDir("assets-proxy-work");
    if (!dir) return core::Fail(dir.error());
    options.workdir = *dir;
  }
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  // O_CLOEXEC keeps these descriptors out of other children started meanwhile. A second proxy
  // holding a write end would keep the reader from seeing the end of the output.
  if (pipe2(out.data(), O_CLOEXEC) != 0) return core::Fail(core::ErrnoError("pipe: ", errno));
  if (pipe2(err.data(), O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return core::Fail(core::ErrnoError("pipe: ", errno));
  }

  // With no read end left, the child's writes to stderr fail from the start. The -1 tells the
  // reader that there is no such pipe.
  if (options.brokenStderr) {
    close(err[0]);
    err[0] = -1;
  }

  // The child carries these out in order before it runs the binary. The copies on 1 and 2 do not
  // inherit O_CLOEXEC, so they stay open. As the directory changes first, a relative binary path
  // is looked up from workdir.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, options.workdir.c_str());

  std::string binary = options.binary.string();
  // The pointers lead into binary and options.args, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv{binary.data()};
  for (auto& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write ends, or the pipes would stay open after the child's death
  // and readOutput would never finish.
  close(out[1]);
  close(err[1]);
  // posix_spawn returns the error number itself.
  if (rc != 0) {
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
    return core::Fail(core::ErrnoError("spawn " + binary + ": ", rc));
  }

  // From here on the object owns the child and the read ends, so each return below that drops it
  // also stops the child.
  std::unique_ptr<ProxyProcess> process(new ProxyProcess(pid, out[0], err[0], options.workdir));
  if (options.waitForStartLine &&
      !process->WaitForStdout(kStartLinePrefix, options.startTimeout)) {
    // Stopping first gives the reader time to collect the last of stderr for the message.
    auto status = process->Stop();
    return core::Fail("no start-up line from " + binary + " (exit " + std::to_string(status.code) +
                      ", signal " + std::to_string(status.signal) + "); stderr:\n" +
                      process->Stderr());
  }
  return process;
}

ProxyProcess::ProxyProcess(pid_t pid, int outFd, int errFd, std::filesystem::path workdir)
    : pid_(pid), workdir_(std::move(workdir)) {
  // Started in the constructor's body, when the members the thread uses already exist.
  reader_ = std::thread([this, outFd, errFd] { readOutput(outFd, errFd); });
}

ProxyProcess::~ProxyProcess() {
  // The order matters: the reader ends when the pipes close, and that takes the child's end.
  Stop();
  if (reader_.joinable()) reader_.join();
}

void ProxyProcess::readOutput(int outFd, int errFd) {
  std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
  std::array<char, 8192> buffer{};
  // Counts the pipes still open: 2 normally, 1 when stderr is broken. poll skips negative
  // descriptors.
  int open = static_cast<int>(std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; }));
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = read(p.fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      // 0 means that no write end is left; an error ends this pipe in the same way.
      if (n <= 0) {
        close(p.fd);
        p.fd = -1;
        --open;
        continue;
      }
      // Locked only after the read, so callers can look at the output while the thread waits. Once
      // stdout is closed, fds[0].fd is -1 and what still comes goes to err_.
      std::lock_guard lock(mu_);
      (p.fd == fds[0].fd ? out_ : err_).append(buffer.data(), static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  std::lock_guard lock(mu_);
  // Set after the last append, so whoever sees it has the full output; it also releases waiters
  // whose text will never come.
  eof_ = true;
  changed_.notify_all();
}

// Returns what follows the prefix on the start-up line, or an empty string until that line is
// complete.
std::string ProxyProcess::Url() const {
  std::lock_guard lock(mu_);
  auto start = out_.find(kStartLinePrefix);
  if (start == std::string::npos) return {};
  start += kStartLinePrefix.size();
  auto end = out_.find('\n', start);
  if (end == std::string::npos) return {};
  return out_.substr(start, end - start);
}

std::string ProxyProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ProxyProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ProxyProcess::waitFor(const std::string& stream, std::string_view needle,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // A whole line for the start-up line, so that Url() never sees half of it.
  auto found = [&] {
    auto at = stream.find(needle);
    return at != std::string::npos &&
           (needle != kStartLinePrefix || stream.find('\n', at) != std::string::npos);
  };
  // Ends at the text, at the end of output or at the time-out; found() is asked again because the
  // end of output alone is no success. The search covers the whole stream, so text printed before
  // the call counts.
  return changed_.wait_for(lock, timeout, [&] { return found() || eof_; }) && found();
}

bool ProxyProcess::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) const {
  return waitFor(out_, needle, timeout);
}

bool ProxyProcess::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) const {
  return waitFor(err_, needle, timeout);
}

// Polls because waitpid has no time-out of its own. A child can be reaped only once, so later
// calls answer from exit_. With a timeout of 0 the child is checked once.
std::optional<ExitStatus> ProxyProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = decode(status);
      break;
    }
    // There is no such child to wait for; a default ExitStatus is recorded so that later calls do
    // not try again.
    if (done < 0 && errno != EINTR) {
      exit_ = ExitStatus{};
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
  // The pipes close with the process; let the reader collect the last bytes.
  std::unique_lock lock(mu_);
  // Bounded, because a process the child started may still hold the pipes open; the exit status is
  // returned either way.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
  return exit_;
}

ExitStatus ProxyProcess::Stop() {
  // After reaping, the system may give the pid to another process, so no signal is sent any more.
  if (exit_) return *exit_;
  kill(pid_, SIGTERM);
  if (auto status = WaitExit(kStopGrace)) return *status;
  // SIGTERM had its 10 seconds; SIGKILL cannot be caught or ignored.
  kill(pid_, SIGKILL);
  return WaitExit(std::chrono::hours(1)).value_or(ExitStatus{});
}

}  // namespace e2e
