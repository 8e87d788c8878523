/*
 * Hands the envelope to a Python script as a temporary file and parses the JSON that the script
 * prints. TempFile owns the file and removes it on every return path of ReadWithSentrySdk, which
 * waits for the script before it returns.
 */
#include "lib/monitoring/testing/sentry_sdk_reader.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

namespace monitoring::testing {
namespace {

// The Debian package installs the SDK for the system's interpreter only.
constexpr const char* kPython = "/usr/bin/python3";

// The envelope goes through a file: its bytes stay exactly as received,
// whatever they hold.
class TempFile {
 public:
  static core::Result<TempFile> Write(std::string_view bytes) {
    std::string path = (std::filesystem::temp_directory_path() / "envelope.XXXXXX").string();
    // mkstemp replaces the X's in place, so `path` holds the real name only after this call.
    int fd = ::mkstemp(path.data());
    if (fd < 0) return std::unexpected(core::ErrnoError("mkstemp", errno));
    // Takes ownership before the first write, so a failed write removes the file as well.
    TempFile file(path);
    for (std::string_view rest = bytes; !rest.empty();) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        // Saved first because close may change errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(core::ErrnoError("write " + path, err));
      }
      // write may accept fewer bytes than asked, so the loop goes on with the remainder.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return file;
  }
  // Clearing the source's path leaves a single owner, or the moved-from object would unlink the
  // file still in use.
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

core::Result<boost::json::object> ReadWithSentrySdk(std::string_view body) {
  auto file = TempFile::Write(body);
  if (!file) return std::unexpected(file.error());
  // Standard error joins the output so that the script's complaint ends up in the error message.
  std::string command = std::string(kPython) + " '" SENTRY_ENVELOPE_READER "' '" + file->Path() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::unexpected(core::ErrnoError("popen", errno));
  std::string output;
  char buf[4096];
  // Reads to the end before pclose, so the script cannot block on a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::Fail("Sentry's parser refused the envelope: " + output);
  }
  boost::system::error_code ec;
  auto parsed = boost::json::parse(output, ec);
  if (ec || !parsed.is_object()) return core::Fail("unreadable output of Sentry's parser: " + output);
  return std::move(parsed.as_object());
}

}  // namespace monitoring::testing
