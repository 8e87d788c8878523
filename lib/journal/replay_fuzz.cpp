// Replays any bytes as a journal file. Opening must never fail or crash on
// what the file holds, and what replay keeps must survive compaction: the
// snapshot of a journal reopened from its own snapshot is the same file.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/journal/journal.hpp"

namespace {

// A folder of its own for the journal and its compaction's temporary file,
// in memory where there is a tmpfs: compaction syncs the file, and a disk's
// sync would take most of each run. Removed when the fuzzer exits.
class ScratchFolder {
 public:
  ScratchFolder() {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string dir = (base / "journal-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    dir_ = dir;
  }
  ~ScratchFolder() { std::filesystem::remove_all(dir_); }
  std::string JournalPath() const { return (dir_ / "journal").string(); }

 private:
  std::filesystem::path dir_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opens the journal as the cache store does and compacts it; the file's
// bytes afterwards.
std::string replayAndCompact(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0750);
  // A small LRU so that replay also evicts.
  auto opened = journal::NewJournal(fd, path, {journal::WithLRUSize(8)});
  if (!opened) {
    std::fprintf(stderr, "NewJournal failed: %s\n", opened.error().Message().c_str());
    std::abort();
  }
  if (auto regenerated = opened->journal->Regenerate(); !regenerated) {
    std::fprintf(stderr, "Regenerate failed: %s\n", regenerated.error().Message().c_str());
    std::abort();
  }
  (void)opened->journal->Close();
  return readAll(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchFolder folder;
  const std::string path = folder.JournalPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string first = replayAndCompact(path);
  std::string second = replayAndCompact(path);
  if (first != second) {
    std::fprintf(stderr, "the snapshot changed on replay:\n--- first\n%s--- second\n%s", first.c_str(),
                 second.c_str());
    std::abort();
  }
  return 0;
}
