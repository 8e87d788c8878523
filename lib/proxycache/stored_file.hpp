#pragma once
// A cache file too large to keep in memory, held open so that its payload
// can be sent in pieces: memory per request stays at a few pieces whatever
// the asset's size. The descriptor is opened once per lookup and shared by
// every caller of that lookup; each request reads it on its own (pread), so
// a file renamed over the path meanwhile changes nothing that is sent.
//
// Whether a copy is good is decided by the whole file's size and CRC-32
// against its journal entry, as for a copy held in memory:
//   - up to kVerifyFirstMaxBytes (and any chunk-framed file) the whole file
//     is checked when it is opened, so a damaged copy is refetched before
//     its first byte is sent;
//   - a larger file is checked while it is sent: its last payload bytes are
//     held back until the end of the file matched, so a mismatch cuts the
//     response short and the client never takes it for a whole body.
// Every whole-body read checks the file again as it goes, which also catches
// a change made between the opening check and the read. A range of a file is
// sent only after the whole file passed its check, and only when the file's
// identity (inode, size, times) is still the one it had when it was opened.
//
// Everything here blocks on the disk: call it from core::DiskPool().

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/core/file_descriptor.hpp"
#include "lib/journal/entry.hpp"
#include "lib/proxycache/cache_file_decoder.hpp"
#include "lib/proxycache/file_identity.hpp"
#include "lib/proxycache/header_map.hpp"

namespace proxycache {

// Files up to this size are checked whole before their first byte is sent.
inline constexpr std::int64_t kVerifyFirstMaxBytes = 16 << 20;
// The payload's first bytes kept apart, for a Content-Type to be sniffed.
inline constexpr std::size_t kPayloadPrefixBytes = 512;
// How much of a file one read takes, and so what one piece of a response holds.
inline constexpr std::size_t kStoredFilePieceBytes = 256 * 1024;

// Why a copy cannot be served, in the words of the cache's log.
struct CopyFault {
  // A passing shortage (descriptors, memory): the file may still be good.
  bool transient = false;
  std::string message;               // "checksum mismatch 1 != 2", "read HTTP body"
  std::optional<core::Error> error;  // logged at error level when present, else info
};

struct PayloadPiece {
  std::shared_ptr<const void> owner;  // keeps `data` alive
  std::string_view data;
};

class StoredFile;

// Reads a stored file's payload, or a range of it, piece by piece.
class PayloadReader {
 public:
  // The next piece while payload bytes remain, an empty piece after the
  // last one, or the fault that ends the read. A damaged copy found by a
  // reader for a client has been reported to the file's damage handler.
  std::expected<PayloadPiece, CopyFault> Next();

 private:
  friend class StoredFile;
  // `wholeFile`: read the file from its start and check it at the end;
  // otherwise check only that it is still the file that was opened.
  PayloadReader(std::shared_ptr<const StoredFile> file, std::uint64_t first, std::uint64_t length,
                bool wholeFile, bool reportDamage);

  // Decodes the file from its start until a piece may be handed out.
  std::optional<CopyFault> fill();
  // A range of a file whose body is one stretch of it: read where it lies.
  std::optional<CopyFault> fillFromBodyStretch();
  // Takes the payload bytes among `body` that the read asked for.
  std::optional<CopyFault> keep(const std::vector<std::string_view>& body,
                                const std::shared_ptr<std::string>& owner);
  // The end of the whole file: size, CRC-32 and framing all as recorded.
  std::optional<CopyFault> checkEnd();
  // The end of a range: the file is still the one that was verified.
  std::optional<CopyFault> checkUnchanged() const;
  // Reads `want` file bytes at `at` into a free buffer after `prefix`.
  std::expected<std::shared_ptr<std::string>, CopyFault> read(std::uint64_t at, std::size_t want,
                                                              std::string_view prefix);
  std::shared_ptr<std::string> freeBuffer();
  std::expected<PayloadPiece, CopyFault> fail(CopyFault fault);

  std::shared_ptr<const StoredFile> file_;
  const bool wholeFile_;
  const bool reportDamage_;
  const bool lengthKnown_;  // false while a scan learns the payload's length
  std::uint64_t skip_;  // payload bytes before the range still to pass over
  std::uint64_t left_;  // payload bytes of the range still to hand out
  std::uint64_t fileOffset_ = 0;
  std::uint32_t crc_ = 0;
  std::optional<CacheFileDecoder> decoder_;  // for whole files and chunk-framed ranges
  std::string carry_;  // bytes the decoder has yet to use (a split chunk line)
  std::array<std::shared_ptr<std::string>, 2> buffers_;
  std::deque<PayloadPiece> ready_;
  bool finished_ = false;
};

class StoredFile : public std::enable_shared_from_this<StoredFile> {
 public:
  // Told about a copy found damaged while it was read for a client.
  using DamageHandler = std::function<void(const CopyFault&)>;

  // Opens the file at `path` recorded as `entry` and reads its head; files
  // up to kVerifyFirstMaxBytes, and chunk-framed ones, are checked whole.
  static std::expected<std::shared_ptr<const StoredFile>, CopyFault> Open(const std::string& path,
                                                                         journal::JournalEntry entry,
                                                                         DamageHandler onDamage);

  // What a fetch just wrote: `fd` open for reading on a file that this
  // process created for the fetch and no one writes again, whose `entry`
  // (size and CRC-32) was taken from the very bytes as they were written.
  // Verified without being read; reads still check it as they go.
  struct WrittenFile {
    core::FileDescriptor fd;
    std::string path;
    journal::JournalEntry entry;
    HeaderMap header;
    std::uint64_t headBytes = 0;
    bool chunked = false;
    std::uint64_t payloadSize = 0;
    std::string prefix;  // the payload's first kPayloadPrefixBytes
  };
  static std::expected<std::shared_ptr<const StoredFile>, CopyFault> Written(
      WrittenFile written, DamageHandler onDamage);

  const HeaderMap& Header() const { return header_; }
  std::uint64_t PayloadSize() const { return payloadSize_; }
  // The payload's first kPayloadPrefixBytes, for a Content-Type to be sniffed.
  std::string_view Prefix() const { return prefix_; }
  // Whether the whole file passed its check when it was opened.
  bool Verified() const { return verified_; }

  // Reads the whole file once and checks it; the fault when it is damaged
  // (reported to the damage handler as well).
  std::optional<CopyFault> Verify() const;

  // The whole payload, checked as it is read.
  std::unique_ptr<PayloadReader> ReadAll() const;
  // `length` payload bytes from `first`, of a file that passed Verify (or
  // was Verified at opening).
  std::unique_ptr<PayloadReader> ReadRange(std::uint64_t first, std::uint64_t length) const;

  // Where `length` payload bytes from `first` lie in the file, for a file
  // that a fetch of this process wrote and that holds its payload as one
  // stretch (not chunk-framed): that file is never written again, so its
  // bytes may be sent from it as they are, unread here. nullopt otherwise.
  struct Stretch {
    int fd;
    std::uint64_t offset;
  };
  std::optional<Stretch> StretchOf(std::uint64_t first, std::uint64_t length) const;

 private:
  friend class PayloadReader;
  StoredFile(core::FileDescriptor fd, std::string path, journal::JournalEntry entry,
             DamageHandler onDamage);
  // Reads the head: where the body begins, how it is framed, its fields.
  std::optional<CopyFault> readHead();
  // Reads the whole file through a reader, keeping the payload's size and
  // first bytes; the fault when the file does not match its entry.
  std::optional<CopyFault> scan(std::uint64_t* payloadSize, std::string* prefix) const;

  core::FileDescriptor fd_;
  const std::string path_;
  const journal::JournalEntry entry_;
  FileIdentity identity_;  // when opened
  const DamageHandler onDamage_;
  HeaderMap header_;
  std::uint64_t headBytes_ = 0;  // where the body begins in the file
  bool chunked_ = false;
  std::uint64_t payloadSize_ = 0;
  std::string prefix_;
  bool verified_ = false;
  bool written_ = false;  // by a fetch of this process (Written)
};

}  // namespace proxycache
