// The cache store and its lookup against a real cache directory, a real
// journal and a real origin on loopback.

#include "lib/proxycache/proxycache.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/core/mapped_buffer.hpp"
#include "lib/core/read_file.hpp"

#include "lib/proxycache/read_at.hpp"
#include "lib/proxycache/test_support.hpp"
#include "lib/proxycache/testing/reference_crc32.hpp"

namespace proxycache {
namespace {

namespace fs = std::filesystem;
using namespace proxycache::testing;

void replaceFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Adding 16 to the window bits selects the gzip wrapper instead of the zlib one. The output is
// sized by deflateBound, so one Z_FINISH call takes in the whole input and must report the end of
// the stream.
std::string gzip(const std::string& plain) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // total_out is read before deflateEnd, and cuts off the unused tail of the buffer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The sanitizers probe memory through a pipe when they check a type, so a
// sanitized process that has no descriptor left reports false faults.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizersNeedDescriptors = true;
#else
constexpr bool kSanitizersNeedDescriptors = false;
#endif

// Takes every descriptor the process may still open, as a busy process
// would, for as long as it lives.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    // The soft limit is lowered to at most 1024 so that the loop below ends quickly even where the
    // process may open many thousands. The hard limit stays, which lets the destructor raise the
    // soft one again.
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    // The loop must have ended because the process ran out of descriptors. Any other reason, such
    // as a missing /dev/null, would leave the tests that use this class proving nothing.
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorsExhausted() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptor numbers a second time, perhaps after they had been
  // given to other files.
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  struct rlimit saved_ {};
  std::vector<int> taken_;
};

// Lets the clock that stamps file changes move on, so that a file written
// just now counts as settled and a verified copy of it is kept in memory.
void letTheChangeClockTick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Each test gets a cache opened over a real directory, but no origin: origin_ is null until
// serve() or serveBytes() runs, so url() may not be called before one of them.
class ProxyCacheTest : public CacheDirTest {
 protected:
  void SetUp() override {
    CacheDirTest::SetUp();
    // The detours in this path are there for the constructor to clean away; the first test checks
    // that none of them shows up in the cache directory's name.
    config_.Service.WorkingDirectory = work_ + "/./nested/..//";
    logger_ = log_.Logger();
    open();
  }

  // The origin answers every path with the reply `route` gives for it.
  void serve(std::function<OriginReply(const OriginRequest&)> route) {
    // The new origin is built before the old one is destroyed, and its request count starts
    // afresh. Call url() after serve() to get an address of the current origin.
    origin_ = std::make_unique<TestOrigin>(std::move(route));
  }
  void serveBytes(std::string bytes) {
    // The bytes are captured by value because the origin keeps the handler long after this call
    // has returned.
    serve([bytes](const OriginRequest&) { return OriginReply{.bytes = bytes}; });
  }

  core::Result<ContentPtr> proxy(const std::string& url) { return await(cache_->ProxyURL(url)); }
  // The payload, read from its file when the copy is too large to hold.
  static std::string payloadOf(const ContentPtr& content) {
    // A null File means that the payload is in memory. Otherwise the pieces are joined until an
    // empty one marks the end; a read error ends the loop too, and the short text then fails the
    // caller's comparison.
    if (!content->File) return std::string(content->Payload);
    std::string out;
    auto reader = content->File->ReadAll();
    for (auto piece = reader->Next(); piece && !piece->data.empty(); piece = reader->Next()) out += piece->data;
    return out;
  }
  std::string url(const std::string& path) const { return origin_->Url(path); }

  // `size` bytes of the open file `fd` from `offset`, fewer where it ends.
  static std::string bytesAt(int fd, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    const ReadAtResult read = readAt(fd, bytes.data(), size, static_cast<off_t>(offset));
    // A read that meets the end of the file fills less than was asked, so the string is cut to
    // what arrived and no padding zeros are compared.
    bytes.resize(read.filled);
    return bytes;
  }
  std::string filePath(const std::string& url) const { return cache_->CacheDir() + "/" + assetHash(url); }

  std::vector<boost::json::object> logEntries() const { return testing::jsonLogEntries(logPath_); }
  // The latest entry with this message; fails the test when there is none.
  boost::json::object logEntry(std::string_view message) const {
    auto entries = logEntries();
    // The search runs backwards because tests that loop over cases log the same message several
    // times; a forward search would check the first case's entry again and again.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->contains("message") && it->at("message").as_string() == message) return *it;
    }
    // ADD_FAILURE marks the test failed but does not leave the function, hence the empty object
    // for the caller to go on with.
    ADD_FAILURE() << "no log entry " << message << " in\n" << core::ReadFile(logPath_).value_or("");
    return {};
  }

  slog::Logger logger_;
  std::unique_ptr<TestOrigin> origin_;
};

TEST_F(ProxyCacheTest, CacheDirectoryIsTheCleanedWorkingDirectoryJoinedWithProxycache) {
  // The "." and the doubled slash drop out, and "nested/.." cancels itself, although no directory
  // of that name was created by the test.
  EXPECT_EQ(cache_->CacheDir(), work_ + "/proxycache");
  EXPECT_EQ(fs::status(cache_->CacheDir()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(ProxyCacheTest, FirstFetchWritesTheFileAndJournalsDirtyThenClean) {
  serveBytes(TestOrigin::Reply(200, "OK", "abcd", "Content-Type: image/png\r\nX-Extra:  spaced \r\n"));
  const std::string u = url("/a.png");
  auto content = proxy(u);
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  EXPECT_EQ((*content)->Payload, "abcd");
  EXPECT_EQ((*content)->Header.at("Content-Type"), std::vector<std::string>{"image/png"});

  // The blanks around X-Extra's value are not kept. The size and CRC-32 in the CLEAN record cover
  // head and body together: this file has 84 bytes, of which four are the body.
  const std::string file =
      "HTTP/1.1 200 OK\r\n"
      "Content-Length: 4\r\n"
      "Content-Type: image/png\r\n"
      "X-Extra: spaced\r\n"
      "\r\n"
      "abcd";
  EXPECT_EQ(core::ReadFile(filePath(u)).value(), file);
  const std::string key = assetHash(u);
  EXPECT_EQ(journalText(), "DIRTY " + key + "\nCLEAN " + key + " " + std::to_string(file.size()) + " " +
                               std::to_string(testing::ReferenceCRC32(file)) + "\n");
  EXPECT_EQ(fs::status(filePath(u)).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // Later lookups, also after a restart, are served from disk.
  auto again = proxy(u);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Payload, "abcd");
  EXPECT_EQ((*again)->Header.at("Content-Length"), std::vector<std::string>{"4"});
  // Opening the cache anew leaves no verified copy in memory, so this lookup depends on the
  // replayed journal and the file. The request count of one shows that neither it nor the lookup
  // before went upstream.
  open();
  auto afterRestart = proxy(u);
  ASSERT_TRUE(afterRestart.has_value());
  EXPECT_EQ((*afterRestart)->Payload, "abcd");
  EXPECT_EQ(origin_->Requests(), 1);
}

TEST_F(ProxyCacheTest, AHitHoldsTheAssetOnceAndHandsOutAViewIntoIt) {
  serveBytes(TestOrigin::Reply(200, "OK", std::string(1024, 's')));
  ASSERT_TRUE(proxy(url("/small")).has_value());
  auto hit = proxy(url("/small"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_FALSE((*hit)->PayloadMapped);
  // The cast holds only for a copy that is not mapped, whose storage is a string with the whole
  // file in it. The payload must lie inside that string and end where it ends, so the head is what
  // comes before it.
  const std::string& file = *std::static_pointer_cast<const std::string>((*hit)->storage);
  EXPECT_EQ(file.size(), fs::file_size(filePath(url("/small"))));
  EXPECT_GE((*hit)->Payload.data(), file.data());
  EXPECT_EQ((*hit)->Payload.data() + (*hit)->Payload.size(), file.data() + file.size());
}

TEST_F(ProxyCacheTest, ALargeCopyKeptInMemoryMovesToAMappingOfItsOwn) {
  serveBytes(TestOrigin::Reply(200, "OK", std::string(64 * 1024, 'h')));
  auto fetched = proxy(url("/big"));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_FALSE((*fetched)->PayloadMapped) << "the fetched body lies in the heap";
  // A copy of a file changed a moment ago is not kept, because another write within the same clock
  // tick would leave its time stamp as it was. Without the pause the next lookup might not produce
  // the mapped copy.
  letTheChangeClockTick();
  auto hit = proxy(url("/big"));
  ASSERT_TRUE(hit.has_value());
  // This has to be an ASSERT: the cast below would misread the storage if the copy were an
  // ordinary string. The mapping begins with the payload itself, unlike a small copy's storage,
  // which begins with the head.
  ASSERT_TRUE((*hit)->PayloadMapped);
  EXPECT_EQ(std::static_pointer_cast<const core::MappedBuffer>((*hit)->storage)->View().data(),
            (*hit)->Payload.data());
  EXPECT_EQ((*hit)->Payload, std::string(64 * 1024, 'h'));
}

// An empty message stands for a size or checksum mismatch, whose text the test works out from the
// file as it was before and after the harm.
struct Damage {
  std::string name;
  std::string reply;  // what the origin sends
  std::function<void(const std::string& path)> harm;
  std::string message;  // logged by the retrieval that refuses the file
  std::string level;
};

TEST_F(ProxyCacheTest, ADamagedFileIsFetchedAgainAndTheRightBytesAreServed) {
  const std::string lengthFramed = TestOrigin::Reply(200, "OK", "0123456789");
  // Without a length the body runs until the origin closes the connection.
  const std::string untilClose = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n0123456789";
  // Which message appears depends on how far the reading gets. With a stated length, a missing
  // byte already fails the reading of the body; without one, the shorter body is valid HTTP and
  // just the recorded size gives it away. A changed byte leaves the size alone and is found by the
  // CRC-32.
  const std::vector<Damage> cases = {
      {"deleted", lengthFramed, [](const std::string& p) { fs::remove(p); }, "open file", "error"},
      {"last byte cut, length stated", lengthFramed,
       [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 1); }, "read HTTP body",
       "error"},
      {"last byte cut, body to the end", untilClose,
       [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 1); }, "", "info"},
      {"one body byte changed", lengthFramed,
       [](const std::string& p) {
         std::string bytes = core::ReadFile(p).value();
         // The third byte from the end is the "7" of the body, so the head still parses and the
         // length still fits.
         bytes[bytes.size() - 3] = 'X';
         replaceFile(p, bytes);
       },
       "", "info"},
      {"head garbled", lengthFramed,
       [](const std::string& p) {
         std::string bytes = core::ReadFile(p).value();
         bytes.replace(0, 4, "JUNK");
         replaceFile(p, bytes);
       },
       "read HTTP response", "error"},
      {"one body byte changed in place, modification time put back", lengthFramed,
       [](const std::string& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         std::string bytes = core::ReadFile(p).value();
         bytes[bytes.size() - 3] = 'X';
         const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
         // With size, inode and modification time as before, what still differs is the change
         // time, which the kernel sets on the write and on futimens itself and which a program
         // cannot put back.
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       "", "info"},
      {"replaced by another file of the same size", lengthFramed,
       [](const std::string& p) {
         std::string bytes = core::ReadFile(p).value();
         bytes[bytes.size() - 3] = 'X';
         replaceFile(p + ".new", bytes);
         // The rename puts a different inode under the name, while the file that was verified is
         // never written to.
         fs::rename(p + ".new", p);
       },
       "", "info"},
  };
  int n = 0;
  // Damage found when the file is next read, and damage to a file whose
  // verified copy a hit has just kept in memory.
  for (const bool keptInMemory : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (keptInMemory ? ", after a hit kept it in memory" : ", after the fetch"));
      // Each case has an origin of its own, so the count of two below means the first fetch and
      // the one after the damage. Closing the connection is needed for the reply without a length,
      // whose body would otherwise not end.
      serve([&c](const OriginRequest&) { return OriginReply{.bytes = c.reply, .close = true}; });
      // The counter runs through both rounds, giving the 14 runs (seven kinds of damage, twice) a
      // URL each, so no run finds an earlier one's file.
      const std::string u = url("/asset" + std::to_string(++n));
      ASSERT_TRUE(proxy(u).has_value());
      if (keptInMemory) {
        letTheChangeClockTick();
        // The first of these two lookups reads the file and leaves a verified copy in memory; the
        // second can be answered from that copy. The damage that follows must be noticed all the
        // same.
        ASSERT_TRUE(proxy(u).has_value());
        ASSERT_TRUE(proxy(u).has_value());
        ASSERT_EQ(origin_->Requests(), 1);
      }
      const std::string good = core::ReadFile(filePath(u)).value();
      c.harm(filePath(u));
      const std::string harmed = core::ReadFile(filePath(u)).value_or("");  // "" once deleted

      auto content = proxy(u);
      ASSERT_TRUE(content.has_value()) << content.error().Message();
      EXPECT_EQ((*content)->Payload, "0123456789");
      EXPECT_EQ(origin_->Requests(), 2);
      EXPECT_EQ(core::ReadFile(filePath(u)).value(), good);

      std::string message = c.message;
      // The size is compared before the checksum, so a file of another length is reported by size
      // even though its CRC-32 differs too.
      if (message.empty() && harmed.size() != good.size()) {
        message = "size mismatch " + std::to_string(good.size()) + " != " + std::to_string(harmed.size());
      } else if (message.empty()) {
        message = "checksum mismatch " + std::to_string(testing::ReferenceCRC32(good)) + " != " +
                  std::to_string(testing::ReferenceCRC32(harmed));
      }
      const auto entry = logEntry(message);
      EXPECT_EQ(field(entry, "severity"), c.level);
      EXPECT_EQ(field(entry, "hash"), assetHash(u));
      EXPECT_EQ(field(entry, "lib"), "proxycache");
      EXPECT_EQ(field(entry, "cacheDir"), cache_->CacheDir());
      // A file that cannot be opened or parsed is logged as an error with its cause. A mismatch is
      // an info entry whose message says it all, so it has no error field.
      EXPECT_EQ(entry.contains("error"), c.level == "error");
    }
  }
}

TEST_F(ProxyCacheTest, ACopyThatCannotBeOpenedForWantOfDescriptorsIsLeftCleanAndNotFetched) {
  if (kSanitizersNeedDescriptors) GTEST_SKIP() << "needs a build without sanitizers";
  serveBytes(TestOrigin::Reply(200, "OK", "intact"));
  const std::string u = url("/offline");
  ASSERT_TRUE(proxy(u).has_value());
  const std::string journalBefore = journalText();
  {
    boost::asio::io_context io;  // its own descriptors are taken first
    DescriptorsExhausted exhausted;
    auto content = await(cache_->ProxyURL(u), io);
    ASSERT_FALSE(content.has_value());
    // EMFILE says nothing about the file, so the lookup fails with an error of its own instead of
    // treating the copy as damaged. A refetch would have added a DIRTY record, which the unchanged
    // journal below rules out.
    EXPECT_TRUE(content.error().Is(ErrCopyUnavailable)) << content.error().Message();
  }
  EXPECT_EQ(origin_->Requests(), 1);
  EXPECT_EQ(journalText(), journalBefore);
  EXPECT_NE(cleanEntries().Peek(assetHash(u)), nullptr);
  EXPECT_EQ(field(logEntry("open file"), "severity"), "error");

  // With descriptors available again, the same copy is served, and the origin still has seen just
  // the first request.
  auto content = proxy(u);
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  EXPECT_EQ((*content)->Payload, "intact");
  EXPECT_EQ(origin_->Requests(), 1);
}

TEST_F(ProxyCacheTest, AVerifiedCopyInMemoryNeedsNoDescriptor) {
  if (kSanitizersNeedDescriptors) GTEST_SKIP() << "needs a build without sanitizers";
  serveBytes(TestOrigin::Reply(200, "OK", "popular"));
  const std::string u = url("/popular");
  ASSERT_TRUE(proxy(u).has_value());
  letTheChangeClockTick();
  ASSERT_TRUE(proxy(u).has_value());  // read from disk, verified and kept

  // The io_context must come first, since it opens descriptors of its own. The lookup needs none:
  // the copy is in memory, and checking its file by path with statx opens nothing.
  boost::asio::io_context io;
  DescriptorsExhausted exhausted;
  auto content = await(cache_->ProxyURL(u), io);
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  EXPECT_EQ((*content)->Payload, "popular");
  EXPECT_EQ(origin_->Requests(), 1);
}

TEST_F(ProxyCacheTest, AnInvalidatedEntryIsNotServedFromMemory) {
  int served = 0;
  serve([&served](const OriginRequest&) {
    return OriginReply{.bytes = TestOrigin::Reply(200, "OK", "version " + std::to_string(++served))};
  });
  const std::string u = url("/versioned");
  ASSERT_TRUE(proxy(u).has_value());
  letTheChangeClockTick();
  ASSERT_TRUE(proxy(u).has_value());
  // Invalidating changes the journal and not the file, so a check of the file alone would still
  // find the copy in memory current. The dirty mark has to win over it.
  ASSERT_TRUE(cache_->InvalidateURL(u).has_value());
  auto content = proxy(u);
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  EXPECT_EQ((*content)->Payload, "version 2");
}

TEST_F(ProxyCacheTest, OnlyStatus200IsStored) {
  // 204 and 206 are success codes as well, yet they are refused: neither stands for the whole
  // asset.
  for (int status : {204, 206, 404}) {
    SCOPED_TRACE(status);
    serveBytes(TestOrigin::Reply(status, "Whatever", status == 204 ? "" : "body"));
    const std::string u = url("/s" + std::to_string(status));
    auto content = proxy(u);
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error().Message(), "failed to retrieve asset: unexpected status code: " + std::to_string(status));
    // Nothing was written, so the key is forgotten rather than kept dirty.
    EXPECT_FALSE(cacheJournal().IsDirty(assetHash(u)));
    EXPECT_FALSE(cacheJournal().IsClean(assetHash(u)));
    EXPECT_FALSE(fs::exists(filePath(u)));
    const auto entry = logEntry("failed to retrieve HTTP response contents");
    EXPECT_EQ(field(entry, "url"), u);
  }
  EXPECT_EQ(journalText().find("CLEAN"), std::string::npos);
}

TEST_F(ProxyCacheTest, DenyListedFieldsLeaveTheFileAndTheHeader) {
  // The denied names come in mixed letter case and Set-Cookie comes twice, so dropping just the
  // first match or an exact spelling would not pass. The two Link fields must both survive, in
  // their order.
  serveBytes(TestOrigin::Reply(200, "OK", "x",
                               "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nServer: origin\r\n"
                               "Strict-Transport-Security: max-age=1\r\nCF-RAY: 1\r\ncf-cache-status: HIT\r\n"
                               "X-Nf-Request-Id: 2\r\nX-Worker: w\r\n"
                               "Link: <a>\r\nLink: <b>\r\nX-Kept: yes\r\n"));
  const std::string u = url("/deny");
  auto content = proxy(u);
  ASSERT_TRUE(content.has_value());
  const HeaderMap want{{"Content-Length", {"1"}}, {"Link", {"<a>", "<b>"}}, {"X-Kept", {"yes"}}};
  EXPECT_EQ((*content)->Header, want);
  EXPECT_EQ(
      core::ReadFile(filePath(u)).value(),
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nLink: <a>\r\nLink: <b>\r\nX-Kept: yes\r\n\r\nx");
  // A hit parses its header from the file, so this comparison shows that nothing was lost or added
  // on the way to disk and back.
  auto hit = proxy(u);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)->Header, want);
}

TEST_F(ProxyCacheTest, AGzipAnswerIsStoredDecoded) {
  const std::string plain(5000, 'g');
  serve([&](const OriginRequest&) {
    return OriginReply{.bytes = TestOrigin::Reply(200, "OK", gzip(plain),
                                                  "Content-Encoding: gzip\r\nContent-Type: text/plain\r\n")};
  });
  const std::string u = url("/zipped");
  auto content = proxy(u);
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  EXPECT_EQ((*content)->Payload, plain);
  // Once decoded, the body no longer fits the encoding or the length that were sent, so neither
  // field is stored. The body then runs to the end of the file, and a cut is found by the size in
  // the journal.
  EXPECT_EQ(core::ReadFile(filePath(u)).value(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + plain);
  auto hit = proxy(u);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)->Payload, plain);
  EXPECT_EQ(origin_->Requests(), 1);
}

TEST_F(ProxyCacheTest, AnEmptyBodyIsStoredWithItsLengthLast) {
  serveBytes(TestOrigin::Reply(200, "OK", "", "X-A: 1\r\n"));
  const std::string u = url("/empty");
  auto content = proxy(u);
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE((*content)->Payload.empty());
  // Here the length follows the other fields, while for a body that is not empty it comes first.
  // The exact text matters because the recorded size and CRC-32 are taken over it.
  EXPECT_EQ(core::ReadFile(filePath(u)).value(),
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(proxy(u).has_value());
  EXPECT_EQ(origin_->Requests(), 1);
}

TEST_F(ProxyCacheTest, AChunkedAnswerWithTrailersIsStoredChunked) {
  serveBytes(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Sum: 7\r\n\r\n");
  const std::string u = url("/chunked");
  auto content = proxy(u);
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  EXPECT_EQ((*content)->Payload, "abcdefg");
  // The chunks of three and four bytes are stored as one of seven, followed by the closing zero
  // chunk and the trailer. The upstream's chunk boundaries are not kept.
  EXPECT_EQ(core::ReadFile(filePath(u)).value(),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: "
            "X-Sum\r\n\r\n7\r\nabcdefg\r\n0\r\nX-Sum: 7\r\n\r\n");
  auto hit = proxy(u);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)->Payload, "abcdefg");
  // Transfer-Encoding and Trailer describe the framing and are not handed on, and the trailer
  // field X-Sum does not turn into a header field.
  EXPECT_TRUE((*hit)->Header.empty());
  EXPECT_EQ(origin_->Requests(), 1);
}

TEST_F(ProxyCacheTest, ACutUpstreamBodyStoresNothing) {
  // One reply announces 100 bytes and sends 50; the other ends without the zero chunk. In both
  // cases the closed connection is the one sign that something is missing.
  for (const std::string& reply :
       {std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n") + std::string(50, 'c'),
        std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")}) {
    serve([&](const OriginRequest&) { return OriginReply{.bytes = reply, .close = true}; });
    const std::string u = url("/cut");
    auto content = proxy(u);
    ASSERT_FALSE(content.has_value());
    // Unlike a refused status, which forgets its key, a body that breaks off leaves the key dirty,
    // so the next lookup fetches again.
    EXPECT_TRUE(cacheJournal().IsDirty(assetHash(u)));
    EXPECT_EQ(journalText().find("CLEAN"), std::string::npos);
  }
}

TEST_F(ProxyCacheTest, URLsThatDifferOnlyInLetterCaseAreSeparateEntries) {
  serve([](const OriginRequest& r) { return OriginReply{.bytes = TestOrigin::Reply(200, "OK", r.target)}; });
  auto lower = proxy(url("/case.png"));
  auto upper = proxy(url("/CASE.png"));
  ASSERT_TRUE(lower.has_value() && upper.has_value());
  EXPECT_EQ((*lower)->Payload, "/case.png");
  EXPECT_EQ((*upper)->Payload, "/CASE.png");
  EXPECT_NE(filePath(url("/case.png")), filePath(url("/CASE.png")));
  EXPECT_TRUE(fs::exists(filePath(url("/case.png"))) && fs::exists(filePath(url("/CASE.png"))));
}

TEST_F(ProxyCacheTest, ACacheDirectoryThatCannotBeCreatedFailsConstruction) {
  replaceFile(work_ + "/plain-file", "x");
  config::Config config = config_;
  // A regular file as the parent makes mkdir fail with ENOTDIR for root too, which withdrawn
  // permissions would not do.
  config.Service.WorkingDirectory = work_ + "/plain-file";
  auto made = NewProxyCache(config, logger_);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(),
            "failed to create directory: mkdir " + work_ + "/plain-file: Not a directory");
}

TEST_F(ProxyCacheTest, ASecondCacheOnTheSameDirectoryIsRefusedBeforeItTouchesTheJournal) {
  // A torn last line, which a replay would cut off under the first cache.
  const std::string journal = cache_->CacheDir() + "/journal";
  replaceFile(journal, journalText() + "CLEAN torn");
  auto second = NewProxyCache(config_, logger_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "cache directory " + work_ + "/proxycache is in use by another process");
  // The lock must be taken before the journal is opened and replayed. In the other order the
  // refused cache would have trimmed this line while the first one was still appending.
  EXPECT_EQ(core::ReadFile(journal).value(), "CLEAN torn");

  cache_.reset();  // the first one ends: the directory is free again
  // The torn record is still in the file, and the replay copes with it rather than refusing to
  // open the cache.
  auto third = NewProxyCache(config_, logger_);
  EXPECT_TRUE(third.has_value()) << third.error().Message();
}

// Ten lookups of one URL on one thread: if waiting held a thread they could
// not all finish.
std::vector<core::Result<ContentPtr>> proxyConcurrently(ProxyCache& cache, const std::string& u, int count) {
  boost::asio::io_context io;
  // All slots exist from the start, so the coroutines can write by index without the vector
  // moving, and a lookup that never ends shows up as the failure "not finished".
  std::vector<core::Result<ContentPtr>> results(count, core::Fail("not finished"));
  for (int i = 0; i < count; ++i) {
    boost::asio::co_spawn(
        io, [&, i]() -> boost::asio::awaitable<void> { results[i] = co_await cache.ProxyURL(u); },
        boost::asio::detached);
  }
  // run() returns once all the coroutines have ended, so the locals they hold by reference outlive
  // them.
  io.run();
  return results;
}

TEST_F(ProxyCacheTest, ConcurrentLookupsOfOneURLShareOneFetch) {
  // The origin holds its answer long enough for every lookup to join.
  serve([](const OriginRequest&) {
    return OriginReply{.bytes = TestOrigin::Reply(200, "OK", "shared", "Content-Type: text/plain\r\n"),
                       .delay = std::chrono::milliseconds(500)};
  });
  const std::string u = url("/burst");
  auto results = proxyConcurrently(*cache_, u, 10);
  EXPECT_EQ(origin_->Requests(), 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The pointers are compared, not the text: all ten callers must hold the very same content
    // object.
    EXPECT_EQ(*r, results.front().value());
  }
  const std::string key = assetHash(u);
  // When the first and the last match are at the same place there is no second record, so joining
  // lookups did not begin a fetch of their own.
  EXPECT_EQ(journalText().find("DIRTY " + key), journalText().rfind("DIRTY " + key));
  EXPECT_EQ(journalText().find("CLEAN " + key), journalText().rfind("CLEAN " + key));
}

TEST_F(ProxyCacheTest, ASharedFailureReachesEveryLookup) {
  serve([](const OriginRequest&) {
    return OriginReply{.bytes = TestOrigin::Reply(500, "Internal Server Error", "no"),
                       .delay = std::chrono::milliseconds(500)};
  });
  auto results = proxyConcurrently(*cache_, url("/down"), 10);
  // A 500 is an answer and not a failed attempt, so it is not retried. The ten lookups share the
  // one result, and each puts the prefix in front of it once.
  EXPECT_EQ(origin_->Requests(), 1);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "failed to retrieve asset: unexpected status code: 500");
  }
}

TEST_F(ProxyCacheTest, ASlowFetchDoesNotDelayAHitOfAnotherURL) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  serve([released](const OriginRequest& r) {
    if (r.target == "/slow") released.wait();
    return OriginReply{.bytes = TestOrigin::Reply(200, "OK", r.target)};
  });
  ASSERT_TRUE(proxy(url("/fast")).has_value());

  boost::asio::io_context io;
  // Both coroutines run on the one thread inside io.run(), so plain variables are enough.
  bool slowDone = false;
  bool fastDoneWhileSlowPending = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto slow = co_await cache_->ProxyURL(url("/slow"));
        EXPECT_TRUE(slow.has_value());
        slowDone = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto fast = co_await cache_->ProxyURL(url("/fast"));
        EXPECT_TRUE(fast.has_value());
        // The slow answer is let go only after the hit has come back. Had the hit waited behind
        // the slow fetch, neither could finish.
        fastDoneWhileSlowPending = !slowDone;
        release.set_value();
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(fastDoneWhileSlowPending);
  EXPECT_TRUE(slowDone);
}

TEST_F(ProxyCacheTest, StoreDiscardsTheContentAndWrapsTheError) {
  serve([](const OriginRequest& r) {
    return OriginReply{.bytes = TestOrigin::Reply(r.target == "/ok" ? 200 : 404, "X", "b")};
  });
  EXPECT_TRUE(await(cache_->Store(url("/ok"))).has_value());
  auto failed = await(cache_->Store(url("/missing")));
  ASSERT_FALSE(failed.has_value());
  // Each layer adds its own prefix, Store outside ProxyURL. The two blanks after "URL:" are part
  // of Store's prefix.
  EXPECT_EQ(failed.error().Message(),
            "failed to store URL:  failed to retrieve asset: unexpected status code: 404");
}

// The key comes from the text as received, the fetch from the destination
// as parsed; a hit reads only the key.
TEST_F(ProxyCacheTest, TheFetchAsksForTheParsedDestinationAndTheTextNamesTheEntry) {
  serve([](const OriginRequest& r) {
    return OriginReply{.bytes =
                           TestOrigin::Reply(r.target == "/parsed" ? 200 : 404, "X", "parsed")};
  });
  const std::string text = "https://assets.quillmere.example/as-received";
  // The text names one address and the parsed destination another. The origin gives 200 for
  // /parsed alone, so success proves which of the two was requested, while the file is named after
  // the text.
  auto fetched = await(cache_->ProxyURL(text, httpclient::Url::Parse(url("/parsed"))));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  EXPECT_EQ(payloadOf(*fetched), "parsed");
  EXPECT_TRUE(fs::exists(filePath(text)));
  EXPECT_TRUE(cacheJournal().IsClean(assetHash(text)));

  // A destination that holds an error would fail a fetch, so this success shows that a hit does
  // not look at it.
  auto hit = await(cache_->ProxyURL(text, core::Fail("not to be read")));
  ASSERT_TRUE(hit.has_value()) << hit.error().Message();
  EXPECT_EQ(payloadOf(*hit), "parsed");
  EXPECT_EQ(origin_->Requests(), 1);
}

// A destination that passed the screening but that the client cannot fetch
// (no scheme, user information) fails each attempt, and leaves no key.
TEST_F(ProxyCacheTest, ADestinationThatDidNotParseFailsTheFetchAndLeavesNoKey) {
  const std::string text = "//assets.quillmere.example/a.png";
  auto failed = await(cache_->ProxyURL(text, httpclient::Url::Parse(text)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "failed to retrieve asset: HTTP request failed. gave up after 5 attempts.");
  // The fetch began like any other (its key recorded dirty), then forgot it.
  EXPECT_NE(journalText().find("DIRTY " + assetHash(text) + "\n"), std::string::npos)
      << journalText();
  EXPECT_FALSE(cacheJournal().IsDirty(assetHash(text)));
  EXPECT_FALSE(cacheJournal().IsClean(assetHash(text)));
}

TEST_F(ProxyCacheTest, ABodyCutAnywhereLeavesNothingServableAndIsFetchedAgain) {
  const std::string zipped = gzip(std::string(300000, 'z') + std::string(300000, 'y'));
  struct Cut {
    std::string name;
    std::string reply;  // sent, then the connection closes
  };
  // Each reply breaks off at another layer. The second sends 300000 of its 400000 bytes. The last
  // delivers its chunk in full (30000 is hexadecimal, 196608 bytes) and lacks nothing but the zero
  // chunk, without which a body may not count as complete.
  const std::vector<Cut> cuts = {
      {"in the head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Half"},
      {"mid-body, length stated", "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + std::string(300000, 'm')},
      {"inside a gzip stream", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + zipped.substr(0, zipped.size() / 2)},
      {"before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n30000\r\n" + std::string(0x30000, 'c') + "\r\n"},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    // Set by the test's thread and read by the origin's, hence atomic.
    std::atomic<bool> whole{false};
    serve([&](const OriginRequest&) {
      if (whole) return OriginReply{.bytes = TestOrigin::Reply(200, "OK", "whole")};
      return OriginReply{.bytes = cut.reply, .close = true};
    });
    const std::string u = url("/cut-" + std::to_string(&cut - cuts.data()));
    ASSERT_FALSE(proxy(u).has_value());
    EXPECT_FALSE(cacheJournal().IsClean(assetHash(u)));
    EXPECT_EQ(journalText().find("CLEAN " + assetHash(u)), std::string::npos);

    whole = true;
    // A failing lookup may ask the origin several times, so the test counts from here: the repeat
    // must cost exactly one request.
    const int before = origin_->Requests();
    auto again = proxy(u);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ((*again)->Payload, "whole");
    EXPECT_EQ(origin_->Requests(), before + 1);
  }
}

// Files of this process may grow to `bytes` while it lives; a write past
// that fails (EFBIG) as a write to a full disk does, instead of raising
// SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // The signal is ignored before the limit drops, since a write past the limit would otherwise
    // end the process. The destructor goes the other way round and lifts the limit before it
    // restores the handler.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // The hard limit keeps its old value; an unprivileged process could not raise it again
    // afterwards.
    const rlimit limit{bytes, previous_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST_F(ProxyCacheTest, AFailedWriteLeavesTheKeyDirtyAndFailsTheLookup) {
  serveBytes(TestOrigin::Reply(200, "OK", std::string(512 * 1024, 'w')));
  const std::string u = url("/full-disk");
  // Declared outside the block so that the limit is lifted before anything is checked or logged by
  // the test. The 300 KiB lie below the 512 KiB body, so the write fails part of the way through
  // it.
  core::Result<ContentPtr> content;
  {
    FileSizeLimit limit(300 * 1024);
    content = proxy(u);
  }
  ASSERT_FALSE(content.has_value());
  EXPECT_NE(content.error().Message().find("File too large"), std::string::npos)
      << content.error().Message();
  EXPECT_TRUE(cacheJournal().IsDirty(assetHash(u)));
  EXPECT_EQ(journalText().find("CLEAN"), std::string::npos);
  // The result is not needed: logEntry fails the test by itself when there is no such message.
  logEntry("unable to write to cache file");
}

// The framings whose bodies a fetch keeps in memory for its waiters: an
// announced length (the whole file is kept) and a chunked body.
struct KeptFraming {
  std::string name;
  std::string reply;
};

std::vector<KeptFraming> keptFramings(const std::string& body) {
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 50000) {
    const auto piece = body.substr(at, 50000);
    // Chunk sizes are hexadecimal. A body of 20 KiB fits into one piece and gives a single chunk
    // headed 5000, which is 20480.
    chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  return {{"length", TestOrigin::Reply(200, "OK", body)}, {"chunked", chunked + "0\r\n\r\n"}};
}

TEST_F(ProxyCacheTest, AFetchHandsItsWaitersExactlyTheBytesItWrote) {
  std::string body(30 * 1024 + 5, '\0');
  // The second term shifts the pattern by one after each 1000 bytes, so a piece that is lost,
  // repeated or out of place changes the text instead of matching another stretch of it.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 1000);
  for (const auto& framing : keptFramings(body.substr(0, 20 * 1024))) {
    SCOPED_TRACE(framing.name);
    serve([&](const OriginRequest&) { return OriginReply{.bytes = framing.reply, .pieces = 5}; });
    auto content = proxy(url("/kept-" + framing.name));
    ASSERT_TRUE(content.has_value()) << content.error().Message();
    ASSERT_FALSE((*content)->File);
    EXPECT_TRUE((*content)->Payload == body.substr(0, 20 * 1024));
  }
  // A body of announced length is kept as its whole file: the bytes sent are
  // the very bytes written, CRC-32 and all.
  serve([&](const OriginRequest&) { return OriginReply{.bytes = TestOrigin::Reply(200, "OK", body), .pieces = 9}; });
  const std::string u = url("/kept-file");
  auto content = proxy(u);
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  ASSERT_FALSE((*content)->File);
  EXPECT_TRUE((*content)->Payload == body);
  // The kept body is the end of the file's image, in the heap.
  const auto* imageStart = static_cast<const char*>((*content)->storage.get());
  const std::string_view image(
      imageStart, (*content)->Payload.data() + (*content)->Payload.size() - imageStart);
  EXPECT_TRUE(image == core::ReadFile(filePath(u)).value());
  const std::string key = assetHash(u);
  EXPECT_NE(journalText().find(fmt::format("CLEAN {} {} {}", key, image.size(), testing::ReferenceCRC32(image))),
            std::string::npos);
}

// A file of announced length over 32 KiB reaches a plain server's waiters
// as the file, which it sends by sendfile; a server that seals its answers
// in TLS must have the bytes in memory anyway, and gets them as kept.
TEST_F(ProxyCacheTest, AFetchKeepsAMidSizedFileInMemoryOnlyForAServerThatSealsItsAnswers) {
  std::string body(64 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 512);
  serve([&](const OriginRequest&) {
    return OriginReply{.bytes = TestOrigin::Reply(200, "OK", body)};
  });
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    config_.SSL.Enabled = tls;
    // The cache is opened again so that it works with the changed setting, and each round uses a
    // URL of its own; a repeated one would be a hit and would not show what a fetch hands out.
    open();
    auto content = proxy(url(tls ? "/mid-sized-tls" : "/mid-sized-plain"));
    ASSERT_TRUE(content.has_value()) << content.error().Message();
    if (tls) {
      EXPECT_FALSE((*content)->File);
      EXPECT_TRUE((*content)->Payload == body);
    } else {
      ASSERT_TRUE((*content)->File);
      // The body lies in the file in one piece, so a descriptor and an offset are enough to send
      // it; reading there must give the same bytes.
      const auto stretch = (*content)->File->StretchOf(0, body.size());
      ASSERT_TRUE(stretch.has_value());
      EXPECT_TRUE(bytesAt(stretch->fd, stretch->offset, body.size()) == body);
    }
  }
}

TEST_F(ProxyCacheTest, KeptBytesReachNoWaiterWhenTheirEntryCannotBeJournalledClean) {
  const std::string journalPath = cache_->CacheDir() + "/journal";
  // The journal's descriptor is found by where its link points, and /dev/full is then put under
  // the same number. The cache goes on using that number, and each write through it fails with
  // ENOSPC.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored) != journalPath) continue;
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_GE(::dup2(full, std::stoi(entry.path().filename().string())), 0);
    ::close(full);
  }
  for (const auto& framing : keptFramings(std::string(20 * 1024, 'j'))) {
    SCOPED_TRACE(framing.name);
    serve([&](const OriginRequest&) {
      // The delay gives all four lookups time to join the one fetch, so that the failure is seen
      // by waiters and not just by the lookup that began it.
      return OriginReply{.bytes = framing.reply, .delay = std::chrono::milliseconds(300)};
    });
    for (const auto& result : proxyConcurrently(*cache_, url("/unjournalled-" + framing.name), 4)) {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().Message().find("clean: "), std::string::npos) << result.error().Message();
    }
    EXPECT_EQ(origin_->Requests(), 1);
  }
  logEntry("failed to log clean entry to journal");
}

TEST_F(ProxyCacheTest, ALargeBodyIsStreamedToItsFileAndServedFromIt) {
  // Three MiB and seven bytes is no multiple of the piece and chunk sizes used below, so the last
  // write is always a short one.
  std::string body(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 4096);
  // "trickled": a body of announced length in pieces small enough to be
  // gathered before they are written, among reads large enough to be
  // written at once; the file must hold them in order all the same.
  for (const std::string& framing : {std::string("length"), std::string("trickled"),
                                     std::string("chunked"), std::string("gzip")}) {
    SCOPED_TRACE(framing);
    serve([&](const OriginRequest&) {
      if (framing == "length") return OriginReply{.bytes = TestOrigin::Reply(200, "OK", body), .pieces = 7};
      if (framing == "trickled") {
        // 300 pieces of this body are about 10 KiB each, and the pause between them makes them
        // arrive as separate small reads.
        return OriginReply{.bytes = TestOrigin::Reply(200, "OK", body),
                           .pieces = 300,
                           .pace = std::chrono::milliseconds(1)};
      }
      if (framing == "gzip") {
        return OriginReply{.bytes = TestOrigin::Reply(200, "OK", gzip(body), "Content-Encoding: gzip\r\n"), .pieces = 7};
      }
      std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      // The body becomes 31 chunks of 100000 bytes and a last one of 45735.
      for (std::size_t at = 0; at < body.size(); at += 100000) {
        const auto piece = body.substr(at, 100000);
        chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
      }
      return OriginReply{.bytes = chunked + "0\r\n\r\n", .pieces = 7};
    });
    const std::string u = url("/large-" + framing);
    auto content = proxy(u);
    ASSERT_TRUE(content.has_value()) << content.error().Message();
    ASSERT_TRUE((*content)->File);  // too large to hold: sent from its file
    EXPECT_TRUE((*content)->File->Verified());
    EXPECT_EQ((*content)->File->Prefix(), body.substr(0, 512));
    EXPECT_TRUE(payloadOf(*content) == body);
    // A body that lies in its file as one stretch (its length announced, or
    // decoded from gzip up to the file's end) may be sent from there unread;
    // a chunk-framed one may not.
    const auto stretch = (*content)->File->StretchOf(0, body.size());
    // In the chunked file size lines lie between the parts of the body, so no single offset and
    // length describes it, and it must be read through the parser.
    ASSERT_EQ(stretch.has_value(), framing != "chunked");
    if (stretch) {
      EXPECT_TRUE(bytesAt(stretch->fd, stretch->offset, body.size()) == body);
    }
    // Starting one byte in, the full length would reach one byte past the end of the body, so no
    // stretch may be given.
    EXPECT_FALSE((*content)->File->StretchOf(1, body.size()));
    auto hit = proxy(u);
    ASSERT_TRUE(hit.has_value());
    EXPECT_TRUE(payloadOf(*hit) == body);
    EXPECT_EQ(origin_->Requests(), 1);
  }
}

// An invalidated key is fetched into a file of its own: a response still
// being sent from the file of the fetch before keeps the bytes it began with.
TEST_F(ProxyCacheTest, AFetchNeverRewritesTheFileAnEarlierFetchIsSentFrom) {
  std::atomic<char> version{'1'};  // read on the origin's thread
  serve([&](const OriginRequest&) {
    return OriginReply{.bytes = TestOrigin::Reply(200, "OK", std::string(1 << 20, version.load()))};
  });
  const std::string u = url("/refetched.bin");
  auto first = proxy(u);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The first content is held until the end of the test, and with it the open file that the
  // stretch's descriptor belongs to.
  const auto sending = (*first)->File->StretchOf(0, 1 << 20);
  ASSERT_TRUE(sending);
  version = '2';
  ASSERT_TRUE(cache_->InvalidateURL(u).has_value());
  auto second = proxy(u);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_TRUE(payloadOf(*second) == std::string(1 << 20, '2'));
  // The old descriptor still reads the old bytes, since the name now leads to another file.
  // Writing into the existing one would have mixed both versions in a response that is being sent.
  EXPECT_TRUE(bytesAt(sending->fd, sending->offset, 1 << 20) == std::string(1 << 20, '1'));
  EXPECT_EQ(origin_->Requests(), 2);
}

TEST_F(ProxyCacheTest, ALargeCopyFoundDamagedWhileItIsSentIsFetchedAgain) {
  const std::string body((20 << 20) + 3, 'v');
  serveBytes(TestOrigin::Reply(200, "OK", body));
  const std::string u = url("/video.mp4");
  ASSERT_TRUE(proxy(u).has_value());
  auto hit = proxy(u);
  ASSERT_TRUE(hit.has_value()) << hit.error().Message();
  // A hit of this size is handed out before its checksum is known; the check goes along with the
  // reading. The fetch before needs none, so this has to be the second lookup.
  ASSERT_TRUE((*hit)->File && !(*hit)->File->Verified());
  {
    std::fstream file(filePath(u), std::ios::binary | std::ios::in | std::ios::out);
    // The last byte turns from "v" to "w" and the size stays, so nothing but the checksum can
    // tell, and that is complete only when the whole file has been read.
    file.seekp(-1, std::ios::end);
    file.put('w');
  }
  auto reader = (*hit)->File->ReadAll();
  std::uint64_t sent = 0;
  auto piece = reader->Next();
  for (; piece && !piece->data.empty(); piece = reader->Next()) sent += piece->data.size();
  // The reader ends with an error instead of the empty piece and has held back part of the body. A
  // receiver thus gets a response that is too short and not a complete one with wrong bytes.
  ASSERT_FALSE(piece);
  EXPECT_LT(sent, body.size());
  EXPECT_TRUE(cacheJournal().IsDirty(assetHash(u)));
  auto again = proxy(u);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(payloadOf(*again) == body);
  EXPECT_EQ(origin_->Requests(), 2);
}

TEST_F(ProxyCacheTest, ManySlowFetchesFromOneHostDelayNeitherAnotherHostNorAHit) {
  constexpr int slowCount = 200;
  // Each slow body trickles in over about 1.5 s; 50 connections per host
  // make the 200 take several rounds.
  TestOrigin slowOrigin([](const OriginRequest& r) {
    return OriginReply{.bytes = TestOrigin::Reply(200, "OK", "slow " + r.target), .pieces = 10,
                       .pace = std::chrono::milliseconds(150)};
  });
  serve([](const OriginRequest& r) { return OriginReply{.bytes = TestOrigin::Reply(200, "OK", "quick " + r.target)}; });
  ASSERT_TRUE(proxy(url("/stored")).has_value());

  boost::asio::io_context io;
  int slowDone = 0;
  // Minus one means that the other lookups have not ended yet; the check at the end then fails, as
  // it does when a slow fetch finished before them.
  int slowDoneWhenOthersEnded = -1;
  int othersLeft = 2;
  auto otherEnded = [&] {
    if (--othersLeft == 0) slowDoneWhenOthersEnded = slowDone;
  };
  std::vector<std::string> wrong;
  for (int i = 0; i < slowCount; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          const std::string path = "/slow/" + std::to_string(i);
          auto slow = co_await cache_->ProxyURL(slowOrigin.Url(path));
          if (!slow || (*slow)->Payload != "slow " + path) wrong.push_back(path);
          ++slowDone;
        },
        boost::asio::detached);
  }
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Started once the slow fetches are under way.
        while (slowOrigin.Requests() < 50) {
          // A timer and not a sleep: the slow lookups run on this same thread and must go on while
          // this one waits for 50 of them to reach the origin.
          boost::asio::steady_timer pause(io, std::chrono::milliseconds(5));
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
        auto fresh = co_await cache_->ProxyURL(url("/fresh"));
        EXPECT_TRUE(fresh.has_value() && (*fresh)->Payload == "quick /fresh");
        otherEnded();
        auto hit = co_await cache_->ProxyURL(url("/stored"));
        EXPECT_TRUE(hit.has_value() && (*hit)->Payload == "quick /stored");
        otherEnded();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(slowDone, slowCount);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " slow fetches failed or were wrong, e.g. " << wrong.front();
  // At 50 connections the 200 bodies need four rounds, and even the first takes over a second.
  // Zero finished means that the fetch from the other host and the hit got through during that
  // first round.
  EXPECT_EQ(slowDoneWhenOthersEnded, 0) << "the other host's fetch and the hit waited for slow fetches";
  EXPECT_LE(slowOrigin.MaxOpenConnections(), 50);
}

TEST_F(ProxyCacheTest, AnInvalidationDuringTheFetchOfItsKeyIsNotLost) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> version{0};
  serve([&, released](const OriginRequest&) {
    if (++version == 1) released.wait();
    return OriginReply{.bytes = TestOrigin::Reply(200, "OK", "v" + std::to_string(version.load()))};
  });
  const std::string u = url("/changing");
  // The lookup blocks its thread until the origin answers, which happens only after the
  // invalidation below, so it needs a thread of its own.
  auto first = std::async(std::launch::async, [&] { return proxy(u); });
  // Waits up to ten seconds (2000 times 5 ms) and leaves as soon as the request has arrived. By
  // then the fetch is under way, so the invalidation falls in the middle of it.
  for (int i = 0; i < 2000 && origin_->Requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(origin_->Requests(), 1);
  ASSERT_TRUE(cache_->InvalidateURL(u).has_value());
  release.set_value();
  ASSERT_TRUE(first.get().has_value());

  // The waiting caller still gets the old answer, but the fetch may not record its key clean.
  // Otherwise the outdated bytes would be served from then on.
  EXPECT_TRUE(cacheJournal().IsDirty(assetHash(u)));
  auto next = proxy(u);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->Payload, "v2");
  EXPECT_TRUE(cacheJournal().IsClean(assetHash(u)));
}

TEST_F(ProxyCacheTest, FailingURLsLeaveNoKeysBehindUnlessAFileIsThere) {
  serve([](const OriginRequest& r) {
    return OriginReply{.bytes = TestOrigin::Reply(r.target.starts_with("/gone") ? 404 : 200, "X", "kept")};
  });
  for (int i = 0; i < 50; ++i) {
    const std::string u = url("/gone/" + std::to_string(i));
    ASSERT_FALSE(proxy(u).has_value());
    EXPECT_FALSE(cacheJournal().IsDirty(assetHash(u)));
  }
  // A key whose file exists stays dirty, so the clean-up removes the file.
  const std::string stored = url("/stored");
  ASSERT_TRUE(proxy(stored).has_value());
  serveBytes(TestOrigin::Reply(404, "Not Found", ""));
  ASSERT_TRUE(cache_->InvalidateURL(stored).has_value());
  ASSERT_FALSE(proxy(stored).has_value());
  // Forgetting this key would lose the record that its file is outdated. Dirty, it is neither
  // served nor kept: the clean-up deletes files of dirty keys at any age of zero or more.
  EXPECT_TRUE(cacheJournal().IsDirty(assetHash(stored)));
  ASSERT_TRUE(cache_->CleanUp().has_value());
  EXPECT_FALSE(fs::exists(filePath(stored)));
  EXPECT_EQ(journalText().find(assetHash(url("/gone/0"))), std::string::npos) << "the rewrite drops forgotten keys";
}

TEST_F(ProxyCacheTest, ARedirectOutOfTheAssetDomainToAPrivateAddressIsRefused) {
  // The redirect's target would answer 200, so a client that followed it would succeed and store
  // the body. The failure can therefore come only from refusing the second hop.
  serve([this](const OriginRequest& r) {
    if (r.target == "/secret") return OriginReply{.bytes = TestOrigin::Reply(200, "OK", "secret")};
    return OriginReply{.bytes = TestOrigin::Reply(302, "Found", "", "Location: " + url("/secret") + "\r\n")};
  });
  const std::string u = url("/asset");
  auto content = proxy(u);
  ASSERT_FALSE(content.has_value());
  EXPECT_NE(content.error().Message().find("gave up"), std::string::npos) << content.error().Message();
  // Five attempts with one request each; had the redirect been followed, the requests for its
  // target would be counted as well.
  EXPECT_EQ(origin_->Requests(), 5) << "only the first hop of each attempt may reach the origin";
  EXPECT_FALSE(fs::exists(filePath(u)));
  EXPECT_FALSE(cacheJournal().IsClean(assetHash(u)));
}

}  // namespace
}  // namespace proxycache
