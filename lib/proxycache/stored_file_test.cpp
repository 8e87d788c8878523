// Large cache files read in pieces: what is handed out, and that a damaged
// copy never yields its whole payload.

#include "lib/proxycache/stored_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/proxycache/crc32.hpp"
#include "lib/proxycache/test_support.hpp"

namespace proxycache {
namespace {

namespace fs = std::filesystem;

// Each byte is the low eight bits of i * 31 + i / 4096. As 31 is odd, the first term takes 256
// different values in a row, and the second shifts the pattern by one per 4096 bytes: byte 0 is 0,
// byte 4096 is 1. A block read twice or out of place thus shows up in a comparison, which a plain
// repeating pattern would hide. The whole pattern repeats after 1 MiB.
std::string patterned(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 + i / 4096);
  return body;
}

// The payload is the tail of the file, so the file's last byte is also the payload's last byte.
// For a 3 MiB body the head takes 69 bytes.
std::string lengthFramed(const std::string& body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: video/mp4\r\n\r\n", body.size()) + body;
}

// Chunk sizes are written in hex, so 100000 becomes 186a0. The last chunk takes what remains: 3
// MiB in chunks of 7 ends with one of 5 bytes. The chunk size must be above zero, or the loop
// would not advance.
std::string chunkFramed(const std::string& body, std::size_t chunk) {
  std::string file = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const auto piece = body.substr(at, chunk);
    file += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  return file + "0\r\n\r\n";
}

// Changes one byte at `offset` in place, keeping the size.
void flipByte(const std::string& path, std::uint64_t offset) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  file.get(c);
  // Reading the byte moved the position past it, and a file stream needs a seek between a read and
  // a write.
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(static_cast<char>(c ^ 1));
}

// On a fault, the bytes handed out before it are kept, so a test can check how far the read got.
struct ReadOut {
  std::string bytes;
  std::optional<CopyFault> fault;
};

// Stops at the first fault or at the empty piece that marks the end, so an absent fault means the
// reader considered its read complete.
ReadOut drain(PayloadReader& reader) {
  ReadOut out;
  for (;;) {
    auto piece = reader.Next();
    if (!piece) {
      out.fault = piece.error();
      return out;
    }
    if (piece->data.empty()) return out;
    EXPECT_LE(piece->data.size(), kStoredFilePieceBytes);
    out.bytes.append(piece->data);
  }
}

class StoredFileTest : public ::testing::Test {
 protected:

  // Writes `bytes` as the cache file and records its size and CRC-32.
  void store(const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a test opens or alters it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    entry_ = journal::JournalEntry{.Size = static_cast<std::int64_t>(bytes.size()), .Checksum = crc32(bytes)};
  }
  std::expected<std::shared_ptr<const StoredFile>, CopyFault> open() {
    // Opens against the entry of the last store(), so harm done to the file after that shows as a
    // mismatch. The handler writes into this fixture, which must therefore outlive the file and
    // its readers.
    return StoredFile::Open(path_, entry_, [this](const CopyFault& fault) { reported_.push_back(fault.message); });
  }

  testing::ScratchDir dir_{"stored-file-test"};
  const std::string path_ = dir_.Path() + "/file";
  journal::JournalEntry entry_;
  std::vector<std::string> reported_;
};

TEST_F(StoredFileTest, PayloadsAreHandedOutWholeInPiecesWhateverTheFraming) {
  struct Case {
    std::string name;
    std::size_t size;
    std::function<std::string(const std::string&)> frame;
    bool verifiedFirst;
  };
  // The sizes lie on both sides of the 16 MiB threshold. A chunk of 7 takes 12 file bytes with its
  // framing, which does not divide a 256 KiB read, so chunks and their size lines fall across
  // reads.
  const std::vector<Case> cases = {
      {"length, checked first", 3 << 20, lengthFramed, true},
      {"length, checked while sent", (20 << 20) + 5, lengthFramed, false},
      {"chunks, always checked first", (20 << 20) + 5, [](const std::string& b) { return chunkFramed(b, 100000); }, true},
      {"tiny chunks split across reads", 3 << 20, [](const std::string& b) { return chunkFramed(b, 7); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = patterned(c.size);
    store(c.frame(body));
    auto file = open();
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ((*file)->Verified(), c.verifiedFirst);
    EXPECT_EQ((*file)->PayloadSize(), body.size());
    EXPECT_EQ((*file)->Prefix(), body.substr(0, 512));
    auto all = drain(*(*file)->ReadAll());
    ASSERT_FALSE(all.fault) << all.fault->message;
    EXPECT_TRUE(all.bytes == body);
    // 99999+2 takes the last byte of one 100000-byte chunk and the first of the next. 600000 bytes
    // are more than two pieces of 262144. ReadAll has already run to its end without a fault, so
    // the file not verified at opening has been checked whole by now.
    for (auto [first, length] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {99999, 2}, {1000, 600000},
                                 {body.size() - 10, 10}}) {
      auto range = drain(*(*file)->ReadRange(first, length));
      ASSERT_FALSE(range.fault) << range.fault->message;
      EXPECT_TRUE(range.bytes == body.substr(first, length)) << first << "+" << length;
    }
  }
  EXPECT_TRUE(reported_.empty());
}

TEST_F(StoredFileTest, ADamagedCopyIsRefusedBeforeItsFirstByteUpToTheThreshold) {
  const std::string body = patterned(3 << 20);
  store(lengthFramed(body));
  // The size stays as recorded, so only the CRC-32 can tell this copy from a good one.
  flipByte(path_, entry_.Size - 1);
  auto file = open();
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message.starts_with("checksum mismatch")) << file.error().message;
  store(lengthFramed(body));
  fs::resize_file(path_, entry_.Size - 1);
  file = open();
  ASSERT_FALSE(file);
  // The recorded size comes first, then the size found: here 3145797 != 3145796.
  EXPECT_EQ(file.error().message, fmt::format("size mismatch {} != {}", entry_.Size, entry_.Size - 1));
}

TEST_F(StoredFileTest, ALargeCopyDamagedAfterOpeningNeverYieldsItsWholePayload) {
  const std::string body = patterned((20 << 20) + 5);
  struct Harm {
    std::string name;
    std::function<void(const std::string&)> apply;
    std::string reported;
  };
  // The size of the framed file, not of the body, since the harms below work on file offsets.
  const std::uint64_t size = lengthFramed(body).size();
  const std::vector<Harm> harms = {
      {"last byte altered", [&](const std::string& p) { flipByte(p, size - 1); }, "checksum mismatch"},
      {"middle byte altered", [&](const std::string& p) { flipByte(p, size / 2); }, "checksum mismatch"},
      {"truncated", [&](const std::string& p) { fs::resize_file(p, size - 1000); }, "size mismatch"},
      {"grown", [&](const std::string& p) { std::ofstream(p, std::ios::app) << "x"; }, "size mismatch"},
  };
  for (const auto& harm : harms) {
    SCOPED_TRACE(harm.name);
    reported_.clear();
    store(lengthFramed(body));
    auto file = open();
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_FALSE((*file)->Verified());
    // The harm comes after opening and alters the same file in place, so the descriptor already
    // held sees it. A new file renamed over the path would not be noticed.
    harm.apply(path_);
    auto read = drain(*(*file)->ReadAll());
    ASSERT_TRUE(read.fault);
    EXPECT_TRUE(read.fault->message.starts_with(harm.reported)) << read.fault->message;
    // This holds even for the grown file, whose payload is intact: the last payload bytes are held
    // back until the end of the file has matched.
    EXPECT_LT(read.bytes.size(), body.size());
    // An altered middle byte may already have gone out when the checksum fails at the end, so only
    // the other harms must leave a true start of the body.
    EXPECT_TRUE(body.starts_with(read.bytes) || harm.name == "middle byte altered");
    // Counted before Verify() below, which reports the damage a second time.
    ASSERT_EQ(reported_.size(), 1u);
    EXPECT_EQ(reported_[0], read.fault->message);
    // A range is sent only from a file that passes its check; one whose size
    // changed after that is cut short as well.
    EXPECT_TRUE((*file)->Verify());
    if (harm.reported == "size mismatch") {
      // The first 100 payload bytes are still in place after either harm, so the fault comes from
      // the changed file and not from missing data.
      EXPECT_TRUE(drain(*(*file)->ReadRange(0, 100)).fault);
    }
  }
}

// A file as a fetch wrote it: vouched for by what was computed while it was
// written, so it is not read when it is adopted, yet every read still
// checks it.
TEST_F(StoredFileTest, AFileAsWrittenIsTakenUnreadYetCheckedWhenRead) {
  const std::string body = patterned((1 << 20) + 3);
  struct Case {
    std::string name;
    std::string file;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"length", lengthFramed(body), false},
      {"chunks", chunkFramed(body, 100000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.file);
    // The first blank line ends the head, so this is the offset of the first body byte: 69 for the
    // length case, 47 for the chunked one.
    const std::uint64_t headBytes = c.file.find("\r\n\r\n") + 4;
    // Called twice, each time with a new descriptor but the same entry_: first on the intact file,
    // later on the grown one.
    auto written = [&] {
      return StoredFile::Written(
          StoredFile::WrittenFile{
              .fd = core::FileDescriptor(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)),
              .path = path_,
              .entry = entry_,
              .header = {{"Content-Type", {"video/mp4"}}},
              .headBytes = headBytes,
              .chunked = c.chunked,
              .payloadSize = body.size(),
              .prefix = body.substr(0, 512)},
          [this](const CopyFault& fault) { reported_.push_back(fault.message); });
    };
    auto file = written();
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE((*file)->Verified());
    EXPECT_EQ((*file)->PayloadSize(), body.size());
    auto all = drain(*(*file)->ReadAll());
    ASSERT_FALSE(all.fault) << all.fault->message;
    EXPECT_TRUE(all.bytes == body);
    auto range = drain(*(*file)->ReadRange(1000, 600000));
    ASSERT_FALSE(range.fault) << range.fault->message;
    EXPECT_TRUE(range.bytes == body.substr(1000, 600000));

    // Only a payload in one stretch of the file may be sent from it, and
    // only within the payload.
    const auto stretch = (*file)->StretchOf(10, 20);
    ASSERT_EQ(stretch.has_value(), !c.chunked);
    if (stretch) {
      EXPECT_EQ(stretch->offset, headBytes + 10);
    }
    // One byte past the payload's end is refused, and so is a start beyond the end even when no
    // bytes are asked for.
    EXPECT_FALSE((*file)->StretchOf(body.size() - 10, 11));
    EXPECT_FALSE((*file)->StretchOf(body.size() + 1, 0));

    // The chunked file ends with 7 bytes of framing, so the tenth byte from the end is payload in
    // both cases. The framing stays readable and only the checksum can fail.
    flipByte(path_, c.file.size() - 10);
    auto damaged = drain(*(*file)->ReadAll());
    ASSERT_TRUE(damaged.fault);
    EXPECT_TRUE(damaged.fault->message.starts_with("checksum mismatch")) << damaged.fault->message;
    EXPECT_LT(damaged.bytes.size(), body.size());

    // A file no longer the size it was written at is refused outright.
    std::ofstream(path_, std::ios::app) << "x";
    auto grown = written();
    ASSERT_FALSE(grown);
    EXPECT_TRUE(grown.error().message.starts_with("size mismatch")) << grown.error().message;
    reported_.clear();
  }
}

}  // namespace
}  // namespace proxycache
