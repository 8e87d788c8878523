/*
 * Opens stored cache files and hands out their payload in pieces, so that no copy has to be in
 * memory whole, checking them against the journal entry on the way. A StoredFile comes from Open,
 * which parses the head and may scan the file at once, or from Written, which takes over what the
 * writer already knows. Its readers share the descriptor through positional reads and keep the
 * file object alive. A whole-file reader checks framing, size and checksum and holds back the last
 * payload until they pass; a range reader checks that the file's identity has not changed.
 */
#include "lib/proxycache/stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <limits>

#include "lib/core/path_error.hpp"
#include "lib/proxycache/crc32.hpp"
#include "lib/proxycache/local_errors.hpp"
#include "lib/proxycache/read_at.hpp"

namespace proxycache {
namespace {

// A head beyond this is no answer the upstream client takes in.
constexpr std::size_t kMaxHeadBytes = 1 << 20;
// Stands for "until the payload ends". Scans use it because they can run before the payload's size
// is known.
constexpr std::uint64_t kWholePayload = std::numeric_limits<std::uint64_t>::max();

CopyFault sizeMismatch(std::int64_t recorded, std::uint64_t found) {
  return CopyFault{.message = fmt::format("size mismatch {} != {}", recorded, found)};
}

CopyFault bodyFault(core::Error error) {
  return CopyFault{.message = "read HTTP body", .error = std::move(error)};
}

// The errno decides whether the fault is transient, which keeps a passing local problem from being
// reported as a damaged copy.
CopyFault readFault(const std::string& path, int errnum, std::string_view message) {
  return CopyFault{.transient = isTransientLocalError(errnum),
                   .message = std::string(message),
                   .error = core::PathError("read", path, errnum)};
}

}  // namespace

// ---- StoredFile ----

StoredFile::StoredFile(core::FileDescriptor fd, std::string path, journal::JournalEntry entry,
                       DamageHandler onDamage)
    : fd_(std::move(fd)), path_(std::move(path)), entry_(entry), onDamage_(std::move(onDamage)) {}

std::expected<std::shared_ptr<const StoredFile>, CopyFault> StoredFile::Open(const std::string& path,
                                                                            journal::JournalEntry entry,
                                                                            DamageHandler onDamage) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since the calls below may overwrite errno.
    const int errnum = errno;
    return std::unexpected(CopyFault{.transient = isTransientLocalError(errnum),
                                     .message = "open file",
                                     .error = core::PathError("open", path, errnum)});
  }
  // The object takes over the descriptor before any check, so the early returns below need no
  // close of their own. It must also be held by a shared_ptr before scan() calls
  // shared_from_this().
  std::shared_ptr<StoredFile> file(
      new StoredFile(core::FileDescriptor(fd), path, entry, std::move(onDamage)));
  auto identity = identityOfOpenFile(fd);
  if (!identity) return std::unexpected(readFault(path, errno, "read HTTP response"));
  file->identity_ = *identity;
  // A wrong size is found here before any content is read.
  if (identity->size != entry.Size) {
    return std::unexpected(sizeMismatch(entry.Size, static_cast<std::uint64_t>(identity->size)));
  }
  // Must come before the scan decision: it sets chunked_, and for a body without chunks also
  // payloadSize_ and prefix_.
  if (auto fault = file->readHead()) return std::unexpected(*fault);
  // A larger file without chunks is returned without a checksum pass; Verify or a whole-file
  // reader makes that check later.
  if (file->chunked_ || entry.Size <= kVerifyFirstMaxBytes) {
    // A chunk-framed body's length is known only once it has been read.
    if (auto fault = file->scan(&file->payloadSize_, &file->prefix_)) return std::unexpected(*fault);
    file->verified_ = true;
  }
  return file;
}

std::expected<std::shared_ptr<const StoredFile>, CopyFault> StoredFile::Written(
    WrittenFile written, DamageHandler onDamage) {
  // Read out before the descriptor is moved into the new object.
  const int fd = written.fd.Get();
  std::shared_ptr<StoredFile> file(new StoredFile(std::move(written.fd), std::move(written.path),
                                                  written.entry, std::move(onDamage)));
  auto identity = identityOfOpenFile(fd);
  if (!identity) return std::unexpected(readFault(file->path_, errno, "read HTTP response"));
  file->identity_ = *identity;
  if (identity->size != written.entry.Size) {
    return std::unexpected(
        sizeMismatch(written.entry.Size, static_cast<std::uint64_t>(identity->size)));
  }
  file->header_ = std::move(written.header);
  file->headBytes_ = written.headBytes;
  file->chunked_ = written.chunked;
  file->payloadSize_ = written.payloadSize;
  file->prefix_ = std::move(written.prefix);
  // Nothing is scanned here: the head, sizes and prefix are taken from the caller, and only the
  // file's size is compared with the entry.
  file->verified_ = true;
  file->written_ = true;
  return file;
}

// Gathers the file's first bytes until the decoder has the whole head. It stops early at the
// recorded end of the file or once the head passes kMaxHeadBytes.
std::optional<CopyFault> StoredFile::readHead() {
  CacheFileDecoder decoder(kMaxHeadBytes);
  std::vector<std::string_view> body;
  std::string head;
  const auto size = static_cast<std::uint64_t>(entry_.Size);
  while (!decoder.HeaderDone()) {
    const std::size_t want = std::min<std::uint64_t>(kStoredFilePieceBytes, size - head.size());
    if (want == 0 || head.size() > kMaxHeadBytes) break;
    const std::size_t had = head.size();
    int readError = 0;
    head.resize_and_overwrite(had + want, [&](char* data, std::size_t) {
      const ReadAtResult read = readAt(fd_.Get(), data + had, want, static_cast<off_t>(had));
      readError = read.error;
      return had + read.filled;
    });
    if (readError != 0) return readFault(path_, readError, "read HTTP response");
    if (head.size() < had + want) return sizeMismatch(entry_.Size, head.size());
    // Each round passes all bytes from the start of the file again, so the count from the round
    // that completes the head is the body's offset in the file.
    auto used = decoder.Feed(head, body);
    if (!used) return CopyFault{.message = "read HTTP response", .error = used.error().error};
    headBytes_ = *used;
  }
  if (!decoder.HeaderDone()) {
    // End() may name what is wrong with the unfinished head; otherwise the general text is used.
    auto ended = decoder.End();
    return CopyFault{.message = "read HTTP response",
                     .error = ended ? core::Error("the head does not end") : ended.error().error};
  }
  header_ = std::move(decoder.Header());
  chunked_ = decoder.Chunked();
  // Chunk framing makes the payload shorter than the bytes in the file, so its size and prefix are
  // left to scan().
  if (chunked_) return std::nullopt;
  // With a recorded size of 5000 and a head of 300 bytes, the body holds 4700, and a
  // Content-Length of 4800 is a fault.
  const std::uint64_t bodyInFile = size - headBytes_;
  if (auto length = decoder.ContentLength(); length && *length != bodyInFile) {
    return bodyFault(core::Error(
        fmt::format("the head announces {} body bytes, the file holds {}", *length, bodyInFile)));
  }
  payloadSize_ = bodyInFile;
  // Takes only payload that came in with the head, so the prefix may be shorter than
  // kPayloadPrefixBytes, or empty when the head ended exactly at the last byte read.
  prefix_ = std::string_view(head).substr(headBytes_, kPayloadPrefixBytes);
  return std::nullopt;
}

// Drives a whole-file reader to its end for the sake of its checks. Reporting is off because the
// callers deal with the fault: Open returns it and Verify calls the handler itself, so it is not
// reported twice.
std::optional<CopyFault> StoredFile::scan(std::uint64_t* payloadSize, std::string* prefix) const {
  PayloadReader reader(shared_from_this(), 0, kWholePayload, /*wholeFile=*/true,
                       /*reportDamage=*/false);
  std::uint64_t total = 0;
  std::string first;
  for (;;) {
    auto piece = reader.Next();
    if (!piece) return piece.error();
    // An empty piece can only mean the end, since keep() never queues one.
    if (piece->data.empty()) break;
    total += piece->data.size();
    if (first.size() < kPayloadPrefixBytes)
      first.append(piece->data.substr(0, kPayloadPrefixBytes - first.size()));
  }
  if (payloadSize) *payloadSize = total;
  if (prefix) *prefix = std::move(first);
  return std::nullopt;
}

// A transient fault is returned but not reported, as it does not show that the copy is bad.
std::optional<CopyFault> StoredFile::Verify() const {
  auto fault = scan(nullptr, nullptr);
  if (fault && !fault->transient && onDamage_) onDamage_(*fault);
  return fault;
}

std::unique_ptr<PayloadReader> StoredFile::ReadAll() const {
  return std::unique_ptr<PayloadReader>(
      new PayloadReader(shared_from_this(), 0, payloadSize_, /*wholeFile=*/true, /*reportDamage=*/true));
}

std::unique_ptr<PayloadReader> StoredFile::ReadRange(std::uint64_t first, std::uint64_t length) const {
  return std::unique_ptr<PayloadReader>(
      new PayloadReader(shared_from_this(), first, length, /*wholeFile=*/false, /*reportDamage=*/true));
}

// Gives the descriptor and offset of a payload range that lies in the file as one run of bytes,
// which chunk framing would break up. The descriptor stays owned by this object. The subtraction
// avoids the overflow that first + length could have: with a payload of 100, first 90 and length
// 20 are refused because 20 > 10.
std::optional<StoredFile::Stretch> StoredFile::StretchOf(std::uint64_t first,
                                                         std::uint64_t length) const {
  if (!written_ || chunked_ || first > payloadSize_ || length > payloadSize_ - first)
    return std::nullopt;
  return Stretch{fd_.Get(), headBytes_ + first};
}

// ---- PayloadReader ----

PayloadReader::PayloadReader(std::shared_ptr<const StoredFile> file, std::uint64_t first,
                             std::uint64_t length, bool wholeFile, bool reportDamage)
    : file_(std::move(file)),
      wholeFile_(wholeFile),
      reportDamage_(reportDamage),
      lengthKnown_(length != kWholePayload),
      skip_(first),
      left_(length) {
  // Without chunks a range starts at a known offset. With them, payload positions are found only
  // by decoding from the start of the file, and skip_ counts off the payload before the range.
  if (wholeFile_ || file_->chunked_) {
    decoder_.emplace(static_cast<std::uint32_t>(kMaxHeadBytes));
  } else {
    fileOffset_ = file_->headBytes_ + first;
  }
}

// Serves queued pieces first and reads on only when none are left; an empty piece marks the end. A
// fault is returned once: fail() sets finished_, so a later call yields the empty piece, and
// callers must treat the error as final.
std::expected<PayloadPiece, CopyFault> PayloadReader::Next() {
  if (ready_.empty() && !finished_) {
    auto fault = decoder_ ? fill() : fillFromBodyStretch();
    if (fault) return fail(std::move(*fault));
  }
  if (ready_.empty()) return PayloadPiece{};
  PayloadPiece piece = std::move(ready_.front());
  ready_.pop_front();
  return piece;
}

// Reads and decodes until there is payload to hand out, the end has been checked, or a fault turns
// up. One round may yield nothing, for instance when it holds only the head.
std::optional<CopyFault> PayloadReader::fill() {
  const auto size = static_cast<std::uint64_t>(file_->entry_.Size);
  for (;;) {
    const std::size_t want = std::min<std::uint64_t>(kStoredFilePieceBytes, size - fileOffset_);
    // Bytes the decoder left over last round go in front of the new ones, so a chunk line split
    // between two reads reaches it whole.
    auto buffer = read(fileOffset_, want, carry_);
    if (!buffer) return buffer.error();
    // The carried bytes were already added to the checksum in the round that read them.
    const std::string_view fresh = std::string_view(**buffer).substr(carry_.size());
    if (wholeFile_) crc_ = crc32(fresh, crc_);
    fileOffset_ += fresh.size();

    std::vector<std::string_view> body;
    std::string_view bytes = **buffer;
    // The head, then the body: the decoder pauses between them.
    for (int part = 0; part < 2 && !bytes.empty() && !decoder_->Done(); ++part) {
      auto used = decoder_->Feed(bytes, body);
      if (!used) return CopyFault{.message = used.error().inBody ? "read HTTP body" : "read HTTP response",
                                  .error = used.error().error};
      bytes.remove_prefix(*used);
    }
    if (bytes.size() > kMaxHeadBytes) return bodyFault(core::Error("a chunk line does not end"));
    // Copied, because the buffer may be reused for the next read.
    carry_.assign(bytes);
    if (auto fault = keep(body, *buffer)) return fault;

    const bool atEnd = fileOffset_ == size;
    const bool payloadDone = left_ == 0 || decoder_->Done();
    if (wholeFile_) {
      if (atEnd) {
        if (auto fault = checkEnd()) return fault;
        finished_ = true;
        return std::nullopt;
      }
      // The last payload bytes wait for the end of the file's check.
      if (!ready_.empty() && !payloadDone) return std::nullopt;
    } else {
      // A range can end before the file does, so there is no full checksum to compare; the
      // unchanged identity stands in for it.
      if (left_ == 0) {
        if (auto fault = checkUnchanged()) return fault;
        finished_ = true;
        return std::nullopt;
      }
      if (atEnd) return bodyFault(core::Error("the range lies past the payload"));
      if (!ready_.empty()) return std::nullopt;
    }
  }
}

std::optional<CopyFault> PayloadReader::fillFromBodyStretch() {
  const std::size_t want = std::min<std::uint64_t>(kStoredFilePieceBytes, left_);
  auto buffer = read(fileOffset_, want, {});
  if (!buffer) return buffer.error();
  fileOffset_ += want;
  left_ -= want;
  ready_.push_back(PayloadPiece{*buffer, **buffer});
  // The last piece is already queued, but fail() clears the queue, so it goes out only if this
  // check passes.
  if (left_ == 0) {
    if (auto fault = checkUnchanged()) return fault;
    finished_ = true;
  }
  return std::nullopt;
}

// Cuts decoded body pieces down to the wanted payload and queues them with the buffer that holds
// their bytes. With skip_ 100 and left_ 50, pieces of 80 and 90 bytes go like this: the first is
// dropped whole, leaving skip_ at 20; the second loses 20 and gives 50 of its remaining 70.
std::optional<CopyFault> PayloadReader::keep(const std::vector<std::string_view>& body,
                                             const std::shared_ptr<std::string>& owner) {
  for (std::string_view piece : body) {
    const auto skipped = std::min<std::uint64_t>(skip_, piece.size());
    skip_ -= skipped;
    piece.remove_prefix(skipped);
    if (piece.empty()) continue;
    if (piece.size() > left_) {
      // More payload than the file had when it was opened: not the same file.
      if (wholeFile_) return bodyFault(core::Error("the payload is longer than it was"));
      piece = piece.substr(0, left_);
    }
    left_ -= piece.size();
    if (!piece.empty()) ready_.push_back(PayloadPiece{owner, piece});
  }
  return std::nullopt;
}

std::optional<CopyFault> PayloadReader::checkEnd() {
  if (auto ended = decoder_->End(); !ended) return bodyFault(ended.error().error);
  if (!decoder_->Done()) return bodyFault(core::Error("the body does not end"));
  // One byte more than the recorded size shows a file that grew.
  char extra = 0;
  const ssize_t more = ::pread(file_->fd_.Get(), &extra, 1, static_cast<off_t>(fileOffset_));
  if (more != 0) {
    auto now = identityOfOpenFile(file_->fd_.Get());
    return sizeMismatch(file_->entry_.Size, now ? static_cast<std::uint64_t>(now->size) : fileOffset_ + 1);
  }
  if (crc_ != file_->entry_.Checksum) {
    return CopyFault{.message = fmt::format("checksum mismatch {} != {}", file_->entry_.Checksum, crc_)};
  }
  // A scan starts left_ at the maximum, so what remains there says nothing about a missing
  // payload.
  if (left_ != 0 && lengthKnown_) {
    return bodyFault(core::Error("the payload is shorter than it was"));
  }
  return std::nullopt;
}

std::optional<CopyFault> PayloadReader::checkUnchanged() const {
  if (identityOfOpenFile(file_->fd_.Get()) == file_->identity_) return std::nullopt;
  return CopyFault{.message = "cache file changed while it was read"};
}

// Returns a buffer with `prefix` followed by exactly `want` bytes from offset `at`, or a fault; a
// short read is never passed on.
std::expected<std::shared_ptr<std::string>, CopyFault> PayloadReader::read(std::uint64_t at, std::size_t want,
                                                                           std::string_view prefix) {
  std::shared_ptr<std::string> buffer = freeBuffer();
  int readError = 0;
  buffer->resize_and_overwrite(prefix.size() + want, [&](char* data, std::size_t) {
    std::copy(prefix.begin(), prefix.end(), data);
    const ReadAtResult read =
        readAt(file_->fd_.Get(), data + prefix.size(), want, static_cast<off_t>(at));
    readError = read.error;
    return prefix.size() + read.filled;
  });
  if (readError != 0) return std::unexpected(readFault(file_->path_, readError, "read HTTP body"));
  // If 60 of 100 bytes arrive at offset 1000 behind a prefix of 10, the buffer holds 70 and the
  // size reported as found is 1000 + 70 - 10 = 1060.
  if (buffer->size() < prefix.size() + want) {
    // The file is shorter than it was when it was opened.
    return std::unexpected(sizeMismatch(file_->entry_.Size, at + buffer->size() - prefix.size()));
  }
  return buffer;
}

std::shared_ptr<std::string> PayloadReader::freeBuffer() {
  // A buffer whose pieces have all been sent is used again: no fresh pages
  // to clear for every piece.
  for (auto& buffer : buffers_) {
    // A count of one means that only this slot still holds the buffer. Pieces share ownership, so
    // overwriting it any earlier would change bytes a caller is still using.
    if (!buffer || buffer.use_count() == 1) {
      if (!buffer) buffer = std::make_shared<std::string>();
      return buffer;
    }
  }
  // With every slot in use, the new buffer stays outside the pool and is freed with its last
  // piece.
  return std::make_shared<std::string>();
}

// Ends the reader and drops queued pieces, so no payload from the failed read goes out after the
// fault. Only lasting faults reach the damage handler.
std::expected<PayloadPiece, CopyFault> PayloadReader::fail(CopyFault fault) {
  finished_ = true;
  ready_.clear();
  if (reportDamage_ && !fault.transient && file_->onDamage_) file_->onDamage_(fault);
  return std::unexpected(std::move(fault));
}

}  // namespace proxycache
